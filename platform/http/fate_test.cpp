/*
 * Checks DecideFate by handing it hand-built inputs and comparing what it returns, with no server
 * or socket, since the function depends on its argument alone. One table pairs a named input with
 * the complete expected fate and goes through the rules for version, Connection field, short
 * bodies and body clearing. A second test runs over a list of refusal codes and looks only at
 * whether the connection closes. No state passes between cases, so their order does not matter.
 */
#include "platform/http/fate.h"

#include <gtest/gtest.h>

#include <string>

// The cases name only the inputs they set; the others keep their defaults.
// GCC 12 warns about the members a designated initializer leaves out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace moatline::http {
namespace {

// Mirrors the field order of ConnectionFate and is filled by position in the table. Swapping two
// of the bools would still compile but change what each row expects.
struct Want {
  bool keepOpen;
  // Can be true only where keepOpen is false, as the pause comes before a close.
  bool linger;
  // Can be true only where keepOpen is true: a closing connection's body is never cleared.
  bool clearBody;
  // Empty means the server adds no field; the answer's own may still go out, as with "foo, close".
  std::string connection;
  // Also true on a close when the answer names no Connection at all, because an empty value lacks
  // "close" too.
  bool dropOwnConnection;
};

constexpr auto kRead = BodyOutcome::kRead;
constexpr auto kTooLong = BodyOutcome::kTooLong;
constexpr auto kReadError = BodyOutcome::kReadError;

TEST(DecideFate, KeepsClosesOrLingersByTheRules) {
  struct Case {
    std::string name;
    // Its connection is a view, so rows must use string literals or other text that outlives the
    // loop.
    FateInput in;
    // For "body too long to clear", close is still false when the switch is reached; kTooLong then
    // sets close, linger and the drop, giving {false, true, false, "close", true}. The HTTP/1.0
    // keep-alive row ends the same, its earlier "keep-alive" overwritten.
    Want want;
  };
  // Fields in declaration order: refused, http11, wantsClose, http10KeepAlive,
  // h2Preface, hasBody, continuePending, connection, hasConnection,
  // ownLength, delimited, shortBody, readBefore, cleared.
  const Case cases[] = {
      {"HTTP/1.1 keeps", {.delimited = true}, {true, false, false, "", false}},
      {"client asks to close",
       {.wantsClose = true, .delimited = true},
       {false, false, false, "close", true}},
      {"HTTP/1.0 closes without a word",
       {.http11 = false, .wantsClose = true, .delimited = true},
       {false, false, false, "", true}},
      {"HTTP/1.0 keep-alive is answered in kind",
       {.http11 = false, .http10KeepAlive = true, .delimited = true},
       {true, false, false, "keep-alive", false}},
      {"HTTP/1.0 keep-alive with the answer's own Connection",
       {.http11 = false,
        .http10KeepAlive = true,
        .connection = "x",
        .hasConnection = true,
        .delimited = true},
       {true, false, false, "", false}},
      {"HTTP/1.0 keep-alive on an answer it cannot delimit",
       {.http11 = false, .http10KeepAlive = true},
       {false, false, false, "", true}},
      {"short body closes",
       {.delimited = true, .shortBody = true},
       {false, false, false, "close", true}},
      {"HTTP/1.0 keep-alive: own length and keep-alive outweigh a short body",
       {.http11 = false,
        .http10KeepAlive = true,
        .connection = "keep-alive",
        .hasConnection = true,
        .ownLength = true,
        .delimited = true,
        .shortBody = true},
       {true, false, false, "", false}},
      {"HTTP/1.0 keep-alive: keep-alive without an own length does not",
       {.http11 = false,
        .http10KeepAlive = true,
        .connection = "keep-alive",
        .hasConnection = true,
        .delimited = true,
        .shortBody = true},
       {false, false, false, "", true}},
      {"answer says close",
       {.connection = "close", .hasConnection = true, .delimited = true},
       {false, false, false, "", false}},
      {"answer's Connection naming close among others is kept",
       {.wantsClose = true, .connection = "foo, close", .hasConnection = true, .delimited = true},
       {false, false, false, "", false}},
      {"HTTP/2 preface",
       {.h2Preface = true, .delimited = true},
       {false, false, false, "close", true}},
      {"100-continue never answered",
       {.hasBody = true, .continuePending = true, .delimited = true},
       {false, false, false, "close", true}},
      {"body to clear", {.hasBody = true, .delimited = true}, {true, false, true, "", false}},
      {"body cleared",
       {.hasBody = true, .delimited = true, .cleared = kRead},
       {true, false, false, "", false}},
      {"body too long to clear",
       {.hasBody = true, .delimited = true, .cleared = kTooLong},
       {false, true, false, "close", true}},
      {"clearing counts only on a connection still open",
       {.hasBody = true,
        .connection = "close",
        .hasConnection = true,
        .delimited = true,
        .cleared = kTooLong},
       {false, false, false, "", false}},
      {"HTTP/1.0 keep-alive body too long to clear",
       {.http11 = false,
        .http10KeepAlive = true,
        .hasBody = true,
        .delimited = true,
        .cleared = kTooLong},
       {false, true, false, "close", true}},
      {"read error while clearing",
       {.hasBody = true, .delimited = true, .cleared = kReadError},
       {false, false, false, "close", true}},
      {"closing connection is not cleared",
       {.wantsClose = true, .hasBody = true, .delimited = true},
       {false, false, false, "close", true}},
      {"body the server read itself",
       {.hasBody = true, .delimited = true, .readBefore = kRead},
       {true, false, false, "", false}},
      {"body the server read itself was too long",
       {.hasBody = true,
        .connection = "close",
        .hasConnection = true,
        .delimited = true,
        .readBefore = kTooLong},
       {false, true, false, "", false}},
      {"body the server read itself failed",
       {.hasBody = true, .delimited = true, .readBefore = kReadError},
       {false, false, false, "close", true}},
      {"head too large lingers",
       {.refused = RequestError::kHeaderTooLarge},
       {false, true, false, "", false}},
      {"other refusals close at once",
       {.refused = RequestError::kMissingHost},
       {false, false, false, "", false}},
  };
  for (const auto& c : cases) {
    // EXPECT failures do not stop the loop, so the name tells which row each one belongs to.
    SCOPED_TRACE(c.name);
    ConnectionFate f = DecideFate(c.in);
    EXPECT_EQ(f.keepOpen, c.want.keepOpen);
    EXPECT_EQ(f.linger, c.want.linger);
    EXPECT_EQ(f.clearBody, c.want.clearBody);
    EXPECT_EQ(std::string(f.connection), c.want.connection);
    EXPECT_EQ(f.dropOwnConnection, c.want.dropOwnConnection);
  }
}

// The codes are listed by hand, so a new RequestError is covered only once added here. kNone is
// left out because it means the head was read.
TEST(DecideFate, EveryRefusalCloses) {
  for (RequestError e :
       {RequestError::kHeaderTooLarge, RequestError::kUnsupportedTransferEncoding,
        RequestError::kMissingHost, RequestError::kMalformedHost, RequestError::kInvalidHeaderName,
        RequestError::kInvalidHeaderValue, RequestError::kUnsupportedVersion,
        RequestError::kBadRequest}) {
    // With kNone this same input would stay open, as the table's first row shows, so the refusal
    // alone causes the close.
    FateInput in{.refused = e, .delimited = true};
    // A scoped enum has no stream output of its own, hence the cast.
    EXPECT_FALSE(DecideFate(in).keepOpen) << static_cast<int>(e);
  }
}

}  // namespace
}  // namespace moatline::http
