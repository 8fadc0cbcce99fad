#include "platform/http/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace moatline::http {
namespace {

using State = RequestReader::State;

struct Parsed {
  State state;
  RequestError error;
  size_t consumed;
  std::string request;  // Describe() of a complete request
};

std::string Describe(const Request& r) {
  std::string s;
  s += std::string(r.Method()) + "|" + std::string(r.Target()) + "|" + std::string(r.Proto()) +
       "|" + std::to_string(r.ProtoMajor()) + "." + std::to_string(r.ProtoMinor()) + "|" +
       std::string(r.Path()) + "|" + std::string(r.RawQuery()) + "|" + std::string(r.Host()) + "|" +
       std::to_string(r.ContentLength()) + "|" + (r.WantsClose() ? "close" : "") + "|" +
       (r.WantsHTTP10KeepAlive() ? "ka10" : "") + "|" + (r.IsHTTP2Preface() ? "h2" : "") + "|" +
       (r.ExpectsContinue() ? "100" : "") + "|" + (r.HasUnsupportedExpectation() ? "417" : "");
  r.ForEachField([&](std::string_view n, std::string_view v) {
    s += "\n" + std::string(n) + "=" + std::string(v);
  });
  return s;
}

// Offers `raw` cut at `cuts` the way a connection does: a piece is offered
// whole; nothing is offered after the reader stopped.
Parsed ParsePieces(std::string_view raw, const std::vector<size_t>& cuts, bool afterPost = false,
                   size_t max = kMaxHeaderBytes + kHeaderReadAhead) {
  RequestReader reader(max);
  reader.Reset(afterPost);
  size_t pos = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(raw.size());
  for (size_t end : ends) {
    if (reader.state() != State::kReading || end < pos) continue;
    size_t n = reader.Feed(raw.substr(pos, end - pos));
    pos += n;
    if (reader.state() == State::kReading) {
      EXPECT_EQ(pos, end) << "a reading reader takes all";
    }
  }
  EXPECT_EQ(reader.consumed(), pos);
  Parsed p{reader.state(), reader.error(), pos, ""};
  if (p.state == State::kDone) p.request = Describe(reader.request());
  return p;
}

Parsed Parse(std::string_view raw, bool afterPost = false) {
  return ParsePieces(raw, {}, afterPost);
}

Request ParseOk(std::string_view raw) {
  RequestReader reader;
  reader.Reset();
  reader.Feed(raw);
  EXPECT_EQ(reader.state(), State::kDone) << raw;
  return reader.request();
}

struct Case {
  std::string name;
  std::string raw;
  RequestError error;  // kNone: a complete request
  std::function<void(const Request&)> check = nullptr;
  bool afterPost = false;
};

const std::string kHost = "Host: x\r\n";

std::vector<Case> Cases() {
  return {
      {"simple", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::kNone,
       [](const Request& r) {
         EXPECT_EQ(r.Method(), "GET");
         EXPECT_EQ(r.Target(), "/");
         EXPECT_EQ(r.Path(), "/");
         EXPECT_EQ(r.Proto(), "HTTP/1.1");
         EXPECT_EQ(r.Host(), "x");
         EXPECT_EQ(r.ContentLength(), 0);
         EXPECT_FALSE(r.WantsClose());
       }},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", RequestError::kNone,
       [](const Request& r) { EXPECT_EQ(r.Path(), "/a"); }},
      {"HTTP/1.0 without Host", "GET /a?b HTTP/1.0\r\n\r\n", RequestError::kNone,
       [](const Request& r) {
         EXPECT_EQ(r.RawQuery(), "b");
         EXPECT_TRUE(r.WantsClose());
         EXPECT_FALSE(r.WantsHTTP10KeepAlive());
       }},
      {"value trimmed", "GET / HTTP/1.1\r\nHost: x\r\nX-Real-IP: \t 1.2.3.4 \t\r\n\r\n",
       RequestError::kNone, [](const Request& r) { EXPECT_EQ(r.Header("x-real-ip"), "1.2.3.4"); }},
      {"first of several fields",
       "GET / HTTP/1.1\r\nHost: x\r\nx-real-ip: a\r\nX-REAL-IP: b\r\n\r\n", RequestError::kNone,
       [](const Request& r) { EXPECT_EQ(r.Header("X-Real-IP"), "a"); }},
      {"commas not split", "GET / HTTP/1.1\r\nHost: x\r\nX-Real-IP: 1.1.1.1, 2.2.2.2\r\n\r\n",
       RequestError::kNone,
       [](const Request& r) { EXPECT_EQ(r.Header("X-Real-IP"), "1.1.1.1, 2.2.2.2"); }},
      {"missing field", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::kNone,
       [](const Request& r) { EXPECT_EQ(r.Header("X-Real-IP"), ""); }},
      {"continuation lines",
       "GET / HTTP/1.1\r\nHost: x\r\nX: a  \r\n  b\r\n\tc \r\nY:\r\n z\r\n\r\n",
       RequestError::kNone,
       [](const Request& r) {
         EXPECT_EQ(r.Header("X"), "a b c");
         EXPECT_EQ(r.Header("Y"), "z");
       }},
      {"empty value", "GET / HTTP/1.1\r\nHost: x\r\nX:\r\n\r\n", RequestError::kNone,
       [](const Request& r) { EXPECT_EQ(r.Header("X"), ""); }},
      {"colon in value", "GET / HTTP/1.1\r\nHost: x\r\nX: a:b\r\n\r\n", RequestError::kNone,
       [](const Request& r) { EXPECT_EQ(r.Header("X"), "a:b"); }},
      {"absolute target host wins", "GET http://h/p HTTP/1.1\r\nHost: other\r\n\r\n",
       RequestError::kNone,
       [](const Request& r) {
         EXPECT_EQ(r.Host(), "h");
         EXPECT_EQ(r.Path(), "/p");
       }},
      {"CONNECT needs no Host", "CONNECT h:443 HTTP/1.1\r\n\r\n", RequestError::kNone,
       [](const Request& r) {
         EXPECT_EQ(r.Path(), "");
         EXPECT_EQ(r.Host(), "h:443");
       }},
      {"CONNECT with a path", "CONNECT /a//b HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::kNone,
       [](const Request& r) { EXPECT_EQ(r.Path(), "/a//b"); }},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", RequestError::kNone,
       [](const Request& r) {
         EXPECT_TRUE(r.IsHTTP2Preface());
         EXPECT_EQ(r.Path(), "*");
       }},
      {"PRI with fields", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n", RequestError::kNone,
       [](const Request& r) { EXPECT_FALSE(r.IsHTTP2Preface()); }},
      {"minor version above 1", "GET / HTTP/1.5\r\nHost: x\r\n\r\n", RequestError::kNone,
       [](const Request& r) { EXPECT_TRUE(r.ProtoAtLeast(1, 1)); }},
      {"chunked overrides Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: zz\r\n\r\n",
       RequestError::kNone, [](const Request& r) { EXPECT_TRUE(r.Chunked()); }},
      {"chunked in any case", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n",
       RequestError::kNone, [](const Request& r) { EXPECT_EQ(r.ContentLength(), -1); }},
      {"HTTP/1.0 ignores Transfer-Encoding",
       "POST / HTTP/1.0\r\nTransfer-Encoding: a\x01\r\nContent-Length: 5\r\n\r\n",
       RequestError::kNone, [](const Request& r) { EXPECT_EQ(r.ContentLength(), 5); }},
      {"equal Content-Lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length:  5\r\n\r\n",
       RequestError::kNone, [](const Request& r) { EXPECT_EQ(r.ContentLength(), 5); }},
      {"leading zeros", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 007\r\n\r\n",
       RequestError::kNone, [](const Request& r) { EXPECT_EQ(r.ContentLength(), 7); }},
      {"largest length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n",
       RequestError::kNone, [](const Request& r) { EXPECT_EQ(r.ContentLength(), INT64_MAX); }},
      {"Trailer without chunked", "GET / HTTP/1.1\r\nHost: x\r\nTrailer: Content-Length\r\n\r\n",
       RequestError::kNone},
      {"harmless Trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X\r\n\r\n",
       RequestError::kNone},
      {"100-continue", "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue, x\r\n\r\n",
       RequestError::kNone,
       [](const Request& r) {
         EXPECT_TRUE(r.ExpectsContinue());
         EXPECT_FALSE(r.HasUnsupportedExpectation());
       }},
      {"other expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", RequestError::kNone,
       [](const Request& r) { EXPECT_TRUE(r.HasUnsupportedExpectation()); }},
      {"only the first Expect counts",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect:\r\nExpect: foo\r\n\r\n", RequestError::kNone,
       [](const Request& r) { EXPECT_FALSE(r.HasUnsupportedExpectation()); }},
      {"close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n",
       RequestError::kNone, [](const Request& r) { EXPECT_TRUE(r.WantsClose()); }},
      {"close in a later field",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: a\r\nConnection: close\r\n\r\n",
       RequestError::kNone, [](const Request& r) { EXPECT_TRUE(r.WantsClose()); }},
      {"upgrade keeps open", "GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\n\r\n",
       RequestError::kNone, [](const Request& r) { EXPECT_FALSE(r.WantsClose()); }},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       RequestError::kNone,
       [](const Request& r) {
         EXPECT_FALSE(r.WantsClose());
         EXPECT_TRUE(r.WantsHTTP10KeepAlive());
       }},
      {"HTTP/1.0 keep-alive only in a later field",
       "GET / HTTP/1.0\r\nConnection: a\r\nConnection: keep-alive\r\n\r\n", RequestError::kNone,
       [](const Request& r) { EXPECT_FALSE(r.WantsHTTP10KeepAlive()); }},
      {"line breaks skipped after POST", "\r\n\n\rGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       RequestError::kNone, nullptr, true},

      {"no version", "GET /\r\n\r\n", RequestError::kBadRequest},
      {"empty target", "GET  / HTTP/1.1\r\n\r\n", RequestError::kBadRequest},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", RequestError::kBadRequest},
      {"empty method", " GET / HTTP/1.1\r\n\r\n", RequestError::kBadRequest},
      {"blank after version", "GET / HTTP/1.1 \r\n\r\n", RequestError::kBadRequest},
      {"lower-case version", "GET / http/1.1\r\n\r\n", RequestError::kBadRequest},
      {"two-digit version", "GET / HTTP/1.10\r\n\r\n", RequestError::kBadRequest},
      {"rootless target", "GET x HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::kBadRequest},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::kBadRequest},
      {"control byte in target", "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n",
       RequestError::kBadRequest},
      {"empty request line", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::kBadRequest},
      {"more than four line breaks after POST", "\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       RequestError::kBadRequest, nullptr, true},
      {"blank before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
       RequestError::kBadRequest},
      {"field without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", RequestError::kBadRequest},
      {"bare CR line", "GET / HTTP/1.1\r\nHost: x\r\n\r\r\n", RequestError::kBadRequest},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", RequestError::kBadRequest},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       RequestError::kBadRequest},
      {"signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n",
       RequestError::kBadRequest},
      {"two numbers", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5 5\r\n\r\n",
       RequestError::kBadRequest},
      {"empty length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n",
       RequestError::kBadRequest},
      {"length overflow",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
       RequestError::kBadRequest},
      {"hex length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\n",
       RequestError::kBadRequest},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       RequestError::kBadRequest},
      {"Trailer naming Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: "
       "Content-Length\r\n\r\n",
       RequestError::kBadRequest},
      {"Trailer naming Transfer-Encoding in a list",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X, "
       "transfer-encoding\r\n\r\n",
       RequestError::kBadRequest},
      {"gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       RequestError::kUnsupportedTransferEncoding},
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
       RequestError::kUnsupportedTransferEncoding},
      {"two codings", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       RequestError::kUnsupportedTransferEncoding},
      {"two chunked fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       RequestError::kUnsupportedTransferEncoding},
      {"coding refused before names",
       "POST / HTTP/1.1\r\nBad Name: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       RequestError::kUnsupportedTransferEncoding},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", RequestError::kUnsupportedVersion},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", RequestError::kUnsupportedVersion},
      {"PRI elsewhere", "PRI / HTTP/2.0\r\n\r\n", RequestError::kUnsupportedVersion},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", RequestError::kMissingHost},
      {"Host with a blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
       RequestError::kMissingHost},
      {"missing Host before bad names", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
       RequestError::kMissingHost},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", RequestError::kMalformedHost},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", RequestError::kMalformedHost},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", RequestError::kNone},
      {"IPv6 Host", "GET / HTTP/1.1\r\nHost: [fe80::1%25eth0]:80\r\n\r\n", RequestError::kNone},
      {"blank in a name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
       RequestError::kInvalidHeaderName},
      {"empty name", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", RequestError::kInvalidHeaderName},
      {"at sign in a name", "GET / HTTP/1.1\r\nHost: x\r\nX@: v\r\n\r\n",
       RequestError::kInvalidHeaderName},
      {"control byte in a value",
       "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01"
       "b\r\n\r\n",
       RequestError::kInvalidHeaderValue},
      {"delete byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n",
       RequestError::kInvalidHeaderValue},
      {"CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n",
       RequestError::kInvalidHeaderValue},
      {"tab in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\tb\r\n\r\n", RequestError::kNone},
      {"non-ASCII value", "GET / HTTP/1.1\r\nHost: x\r\nX: \xc3\xa9\r\n\r\n", RequestError::kNone},
  };
}

TEST(RequestReader, ReadsAndRefusesHeads) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    RequestReader reader;
    reader.Reset(c.afterPost);
    size_t n = reader.Feed(c.raw);
    if (c.error == RequestError::kNone) {
      ASSERT_EQ(reader.state(), State::kDone);
      if (c.check) c.check(reader.request());
    } else {
      ASSERT_EQ(reader.state(), State::kFailed);
      EXPECT_EQ(reader.error(), c.error);
    }
    EXPECT_LE(n, c.raw.size());
  }
}

TEST(RequestReader, GivesTheSameResultForInputSplitAtEveryIndex) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Parsed whole = Parse(c.raw, c.afterPost);
    for (size_t i = 0; i <= c.raw.size(); ++i) {
      SCOPED_TRACE("split at " + std::to_string(i));
      Parsed split = ParsePieces(c.raw, {i}, c.afterPost);
      EXPECT_EQ(split.state, whole.state);
      EXPECT_EQ(split.error, whole.error);
      EXPECT_EQ(split.consumed, whole.consumed);
      EXPECT_EQ(split.request, whole.request);
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.raw.size(); ++i) everyByte.push_back(i);
    Parsed bytes = ParsePieces(c.raw, everyByte, c.afterPost);
    EXPECT_EQ(bytes.state, whole.state);
    EXPECT_EQ(bytes.consumed, whole.consumed);
    EXPECT_EQ(bytes.request, whole.request);
  }
}

TEST(RequestReader, StopsAtTheEndOfTheHead) {
  std::string raw =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n";
  Parsed p = Parse(raw);
  ASSERT_EQ(p.state, State::kDone);
  EXPECT_EQ(raw.substr(p.consumed), "helloGET / HTTP/1.1\r\n");
  Parsed preface = Parse("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(preface.consumed, 18u);
}

TEST(RequestReader, RefusesMalformedLinesWithoutWaitingForTheEnd) {
  EXPECT_EQ(Parse("GARBAGE\r\n").state, State::kFailed);
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost x\r\n").state, State::kFailed);
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\n Host: x\r\n").state, State::kFailed);
  // Field checks wait for the whole head.
  EXPECT_EQ(Parse("GET / HTTP/1.1\r\nBad Name: x\r\n").state, State::kReading);
}

TEST(RequestReader, RefusesHeadsBeyondTheLimit) {
  const std::string base = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  const size_t limit = 64;
  std::string fits = base + std::string(limit - base.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), limit);
  std::string over = base + std::string(limit - base.size() - 3, 'a') + "\r\n\r\n";
  for (size_t cut : {size_t{0}, size_t{10}, limit - 1, limit}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(ParsePieces(fits, {cut}, false, limit).state, State::kDone);
    Parsed p = ParsePieces(over, {cut}, false, limit);
    EXPECT_EQ(p.state, State::kFailed);
    EXPECT_EQ(p.error, RequestError::kHeaderTooLarge);
    EXPECT_EQ(p.consumed, limit);
  }
  // A line that is still going at the limit fails there, without its end.
  Parsed endless = ParsePieces("GET /" + std::string(100, 'a'), {}, false, limit);
  EXPECT_EQ(endless.error, RequestError::kHeaderTooLarge);
  EXPECT_EQ(endless.consumed, limit);
  // Skipped line breaks count too.
  Parsed skipped = ParsePieces("\r\n" + fits, {}, true, limit);
  EXPECT_EQ(skipped.error, RequestError::kHeaderTooLarge);
}

TEST(RequestReader, DefaultLimitIsOneMebibytePlusReadAhead) {
  const std::string base = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  const size_t limit = (1 << 20) + 4096;
  std::string fits = base + std::string(limit - base.size() - 4, 'a') + "\r\n\r\n";
  EXPECT_EQ(Parse(fits).state, State::kDone);
  std::string over = base + std::string(limit - base.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(Parse(over).error, RequestError::kHeaderTooLarge);
}

TEST(RequestReader, ReadsManyTinyFields) {
  std::string raw = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10000; ++i) raw += "a:\n";
  raw += "\r\n";
  RequestReader reader;
  reader.Reset();
  reader.Feed(raw);
  ASSERT_EQ(reader.state(), State::kDone);
  size_t fields = 0;
  reader.request().ForEachField([&](std::string_view, std::string_view) { ++fields; });
  EXPECT_EQ(fields, 10001u);
}

TEST(RequestReader, ResetStartsAFreshRequest) {
  RequestReader reader;
  reader.Reset();
  reader.Feed("GET /a HTTP/1.1\r\nHost: x\r\nX-Real-IP: 1\r\n\r\n");
  ASSERT_EQ(reader.state(), State::kDone);
  reader.Reset();
  EXPECT_EQ(reader.state(), State::kReading);
  EXPECT_EQ(reader.consumed(), 0u);
  reader.Feed("GET /b HTTP/1.1\r\nHost: y\r\n\r\n");
  ASSERT_EQ(reader.state(), State::kDone);
  EXPECT_EQ(reader.request().Path(), "/b");
  EXPECT_EQ(reader.request().Header("X-Real-IP"), "");
  EXPECT_EQ(reader.request().Host(), "y");
}

TEST(Request, CopiesStayValid) {
  Request a = ParseOk("GET /p?q=1 HTTP/1.1\r\nHost: h\r\nX-Real-IP: 9.9.9.9\r\n\r\n");
  Request b = a;
  a = ParseOk("GET / HTTP/1.1\r\nHost: z\r\n\r\n");
  EXPECT_EQ(b.Header("X-Real-IP"), "9.9.9.9");
  EXPECT_EQ(b.RawQuery(), "q=1");
  EXPECT_EQ(b.Host(), "h");
}

TEST(HasToken, FindsTokensBetweenBlanksTabsAndCommas) {
  EXPECT_TRUE(HasToken("close", "close"));
  EXPECT_TRUE(HasToken("a, Close", "close"));
  EXPECT_TRUE(HasToken("a close", "close"));
  EXPECT_TRUE(HasToken("a\tclose,b", "close"));
  EXPECT_FALSE(HasToken("closed", "close"));
  EXPECT_FALSE(HasToken("unclose", "close"));
  EXPECT_FALSE(HasToken("", "close"));
  EXPECT_FALSE(HasToken("clos", "close"));
}

TEST(FailureAnswer, IsExactForEveryError) {
  const std::string fields =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(FailureAnswer(RequestError::kNone), "");
  EXPECT_EQ(FailureAnswer(RequestError::kHeaderTooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large" + fields +
                "431 Request Header Fields Too Large");
  EXPECT_EQ(FailureAnswer(RequestError::kUnsupportedTransferEncoding),
            "HTTP/1.1 501 Not Implemented" + fields + "Unsupported transfer encoding");
  EXPECT_EQ(FailureAnswer(RequestError::kMissingHost),
            "HTTP/1.1 400 Bad Request: missing required Host header" + fields +
                "400 Bad Request: missing required Host header");
  EXPECT_EQ(FailureAnswer(RequestError::kMalformedHost),
            "HTTP/1.1 400 Bad Request: malformed Host header" + fields +
                "400 Bad Request: malformed Host header");
  EXPECT_EQ(FailureAnswer(RequestError::kInvalidHeaderName),
            "HTTP/1.1 400 Bad Request: invalid header name" + fields +
                "400 Bad Request: invalid header name");
  EXPECT_EQ(FailureAnswer(RequestError::kInvalidHeaderValue),
            "HTTP/1.1 400 Bad Request: invalid header value" + fields +
                "400 Bad Request: invalid header value");
  EXPECT_EQ(FailureAnswer(RequestError::kUnsupportedVersion),
            "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fields +
                "505 HTTP Version Not Supported: unsupported protocol version");
  EXPECT_EQ(FailureAnswer(RequestError::kBadRequest),
            "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request");
}

}  // namespace
}  // namespace moatline::http
