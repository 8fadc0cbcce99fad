#include "platform/http/fate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace moatline::http {
namespace {

// An HTTP/1.1 request answered 444 with the server's own length: the
// connection stays open.
FateInput Plain() {
  FateInput in;
  in.http11 = true;
  in.delimited = true;
  return in;
}

FateInput HTTP10(bool keepAlive) {
  FateInput in = Plain();
  in.http11 = false;
  in.wantsClose = !keepAlive;
  in.http10KeepAlive = keepAlive;
  return in;
}

struct Want {
  bool keepOpen;
  bool linger;
  bool clearBody;
  std::string connection;
  bool dropOwnConnection;
};

TEST(DecideFate, KeepsClosesOrLingersByTheRules) {
  struct Case {
    std::string name;
    std::function<FateInput()> in;
    Want want;
  };
  const Case cases[] = {
      {"HTTP/1.1 keeps", Plain, {true, false, false, "", false}},
      {"client asks to close",
       [] {
         auto in = Plain();
         in.wantsClose = true;
         return in;
       },
       {false, false, false, "close", true}},
      {"HTTP/1.0 closes without a word", [] { return HTTP10(false); },
       {false, false, false, "", true}},
      {"HTTP/1.0 keep-alive is answered in kind", [] { return HTTP10(true); },
       {true, false, false, "keep-alive", false}},
      {"HTTP/1.0 keep-alive with the answer's own Connection",
       [] {
         auto in = HTTP10(true);
         in.connection = "x";
         in.hasConnection = true;
         return in;
       },
       {true, false, false, "", false}},
      {"HTTP/1.0 keep-alive on an answer it cannot delimit",
       [] {
         auto in = HTTP10(true);
         in.delimited = false;
         return in;
       },
       {false, false, false, "", true}},
      {"short body closes",
       [] {
         auto in = Plain();
         in.shortBody = true;
         return in;
       },
       {false, false, false, "close", true}},
      {"HTTP/1.0 keep-alive: own length and keep-alive outweigh a short body",
       [] {
         auto in = HTTP10(true);
         in.shortBody = true;
         in.ownLength = true;
         in.connection = "keep-alive";
         in.hasConnection = true;
         return in;
       },
       {true, false, false, "", false}},
      {"HTTP/1.0 keep-alive: keep-alive without an own length does not",
       [] {
         auto in = HTTP10(true);
         in.shortBody = true;
         in.connection = "keep-alive";
         in.hasConnection = true;
         return in;
       },
       {false, false, false, "", true}},
      {"answer says close",
       [] {
         auto in = Plain();
         in.connection = "close";
         in.hasConnection = true;
         return in;
       },
       {false, false, false, "", false}},
      {"answer's Connection naming close among others is kept",
       [] {
         auto in = Plain();
         in.wantsClose = true;
         in.connection = "foo, close";
         in.hasConnection = true;
         return in;
       },
       {false, false, false, "", false}},
      {"HTTP/2 preface",
       [] {
         auto in = Plain();
         in.h2Preface = true;
         return in;
       },
       {false, false, false, "close", true}},
      {"100-continue never answered",
       [] {
         auto in = Plain();
         in.hasBody = true;
         in.continuePending = true;
         return in;
       },
       {false, false, false, "close", true}},
      {"body to clear",
       [] {
         auto in = Plain();
         in.hasBody = true;
         return in;
       },
       {true, false, true, "", false}},
      {"body cleared",
       [] {
         auto in = Plain();
         in.hasBody = true;
         in.cleared = BodyOutcome::kRead;
         return in;
       },
       {true, false, false, "", false}},
      {"body too long to clear",
       [] {
         auto in = Plain();
         in.hasBody = true;
         in.cleared = BodyOutcome::kTooLong;
         return in;
       },
       {false, true, false, "close", true}},
      {"body too long to clear, answer already says close",
       [] {
         auto in = Plain();
         in.hasBody = true;
         in.connection = "close";
         in.hasConnection = true;
         in.cleared = BodyOutcome::kTooLong;
         return in;
       },
       {false, false, false, "", false}},
      {"HTTP/1.0 keep-alive body too long to clear",
       [] {
         auto in = HTTP10(true);
         in.hasBody = true;
         in.cleared = BodyOutcome::kTooLong;
         return in;
       },
       {false, true, false, "close", true}},
      {"read error while clearing",
       [] {
         auto in = Plain();
         in.hasBody = true;
         in.cleared = BodyOutcome::kReadError;
         return in;
       },
       {false, false, false, "close", true}},
      {"closing connection is not cleared",
       [] {
         auto in = Plain();
         in.hasBody = true;
         in.wantsClose = true;
         return in;
       },
       {false, false, false, "close", true}},
      {"body the server read itself",
       [] {
         auto in = Plain();
         in.hasBody = true;
         in.readBefore = BodyOutcome::kRead;
         return in;
       },
       {true, false, false, "", false}},
      {"body the server read itself was too long",
       [] {
         auto in = Plain();
         in.hasBody = true;
         in.connection = "close";
         in.hasConnection = true;
         in.readBefore = BodyOutcome::kTooLong;
         return in;
       },
       {false, true, false, "", false}},
      {"body the server read itself failed",
       [] {
         auto in = Plain();
         in.hasBody = true;
         in.readBefore = BodyOutcome::kReadError;
         return in;
       },
       {false, false, false, "close", true}},
      {"head too large lingers",
       [] {
         FateInput in;
         in.refused = RequestError::kHeaderTooLarge;
         return in;
       },
       {false, true, false, "", false}},
      {"other refusals close at once",
       [] {
         FateInput in;
         in.refused = RequestError::kMissingHost;
         return in;
       },
       {false, false, false, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionFate f = DecideFate(c.in());
    EXPECT_EQ(f.keepOpen, c.want.keepOpen);
    EXPECT_EQ(f.linger, c.want.linger);
    EXPECT_EQ(f.clearBody, c.want.clearBody);
    EXPECT_EQ(std::string(f.connection), c.want.connection);
    EXPECT_EQ(f.dropOwnConnection, c.want.dropOwnConnection);
  }
}

TEST(DecideFate, EveryRefusalCloses) {
  for (RequestError e :
       {RequestError::kHeaderTooLarge, RequestError::kUnsupportedTransferEncoding,
        RequestError::kMissingHost, RequestError::kMalformedHost, RequestError::kInvalidHeaderName,
        RequestError::kInvalidHeaderValue, RequestError::kUnsupportedVersion,
        RequestError::kBadRequest}) {
    FateInput in = Plain();
    in.refused = e;
    EXPECT_FALSE(DecideFate(in).keepOpen) << static_cast<int>(e);
  }
}

}  // namespace
}  // namespace moatline::http
