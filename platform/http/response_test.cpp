/*
 * Checks answers byte for byte, along with what becomes of the connection. The main table parses a
 * raw request, lets a callback play handler and server, and then runs Finish(), Cleared() where
 * needed and AppendTo() in the order a server would. Smaller tests cover Redirect, ErrorAnswer,
 * the writer's rules, the phrase table and the date form. The date passed in is the fixed text
 * "D", so the expected bytes don't depend on the clock.
 */
#include "platform/http/response.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace moatline::http {
namespace {

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. The request is
// returned by value, since the reader ends with this call.
Request ParseOk(std::string_view raw) {
  RequestReader reader;
  reader.Reset();
  reader.Feed(raw);
  EXPECT_EQ(reader.state(), RequestReader::State::kDone) << raw;
  return reader.request();
}

// Folds KeepOpen() and Linger() into one value, so that a row can name its expected end.
enum class Fate { kKeep, kClose, kLinger };

// One row: a request, what is done to the exchange, and the results expected from each later step.
struct Case {
  std::string name;
  std::string request;
  // Fills the writer and marks the exchange as a server would.
  std::function<void(Exchange&)> serve;
  // What Finish() must return.
  bool wantClearing;
  // The outcome handed to Cleared(); empty means that Cleared() isn't called.
  std::optional<Exchange::Clearing> clearing;
  // The whole answer, including the order of its fields.
  std::string answer;
  Fate fate;
};

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
// Declares 5 bytes that are never supplied. The reader is done after the empty line, and the rows
// report the clearing outcome by hand.
const std::string kPost = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";

// Captures `code` by value, because the callback runs long after this function has returned.
auto Status(int code) {
  return [code](Exchange& ex) { ex.writer().WriteHeader(code); };
}

// Each row runs alone on a fresh exchange. Many use 444, which has no phrase but allows a body, so
// they show the "444 status code 444" form and a Content-Length of 0. The three kPost rows that
// differ only in the clearing outcome show it deciding between keep, linger and close.
TEST(Exchange, BuildsAnswersAndDecidesTheConnection) {
  using C = Exchange::Clearing;
  const Case cases[] = {
      {"handled",
       kGet,
       Status(444),
       false,
       {},
       "HTTP/1.1 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       Fate::kKeep},
      {"HEAD has no length",
       "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       Status(444),
       false,
       {},
       "HTTP/1.1 444 status code 444\r\nDate: D\r\n\r\n",
       Fate::kKeep},
      {"HTTP/1.0 closes",
       "GET / HTTP/1.0\r\n\r\n",
       Status(444),
       false,
       {},
       "HTTP/1.0 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       Fate::kClose},
      {"HTTP/1.0 keep-alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       Status(444),
       false,
       {},
       "HTTP/1.0 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\nConnection: "
       "keep-alive\r\n\r\n",
       Fate::kKeep},
      {"HTTP/1.0 keep-alive HEAD",
       "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       Status(444),
       false,
       {},
       "HTTP/1.0 444 status code 444\r\nDate: D\r\nConnection: keep-alive\r\n\r\n",
       Fate::kKeep},
      {"close asked",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       Status(444),
       false,
       {},
       "HTTP/1.1 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       Fate::kClose},
      {"no status set",
       kGet,
       [](Exchange&) {},
       false,
       {},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       Fate::kKeep},
      {"unknown code",
       kGet,
       Status(999),
       false,
       {},
       "HTTP/1.1 999 status code 999\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       Fate::kKeep},
      {"no content",
       kGet,
       Status(204),
       false,
       {},
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n",
       Fate::kKeep},
      {"not modified drops its type",
       kGet,
       [](Exchange& ex) {
         // The type, the length and the body are all set here, and none of them may reach the wire
         // with a 304.
         ex.writer().SetHeader("Content-Type", "text/plain");
         ex.writer().SetHeader("Content-Length", "3");
         ex.writer().WriteHeader(304);
         ex.writer().Write("abc");
       },
       false,
       {},
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n",
       Fate::kKeep},
      {"body cleared", kPost, Status(444), true, C::kCleared,
       "HTTP/1.1 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\n\r\n", Fate::kKeep},
      {"body too long", kPost, Status(444), true, C::kTooLong,
       "HTTP/1.1 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       Fate::kLinger},
      {"body read error", kPost, Status(444), true, C::kReadError,
       "HTTP/1.1 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       Fate::kClose},
      {"HTTP/1.0 body too long",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\n", Status(444), true,
       C::kTooLong,
       "HTTP/1.0 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       Fate::kLinger},
      {"closing connection is not cleared",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n",
       Status(444),
       false,
       {},
       "HTTP/1.1 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       Fate::kClose},
      {"chunked body cleared", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       Status(444), true, C::kCleared,
       "HTTP/1.1 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\n\r\n", Fate::kKeep},
      {"continue never sent",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       [](Exchange& ex) {
         // Marks the body as never read, so Finish() must not ask for clearing although 5 bytes
         // are declared.
         ex.ContinueNotSent();
         ex.writer().WriteHeader(444);
       },
       false,
       {},
       "HTTP/1.1 444 status code 444\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       Fate::kClose},
      {"HTTP/2 preface",
       "PRI * HTTP/2.0\r\n\r\n",
       Status(400),
       false,
       {},
       "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       Fate::kClose},
      {"options read",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
       [](Exchange& ex) {
         // A length set by the handler sorts among its own fields and so comes before Date; a
         // computed one follows Date.
         ex.writer().SetHeader("Content-Length", "0");
         // With the body already read, Finish() has nothing to clear and the connection can stay
         // open.
         ex.BodyRead();
       },
       false,
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n",
       Fate::kKeep},
      {"options too large",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
       [](Exchange& ex) {
         ex.writer().SetHeader("Content-Length", "0");
         // Runs before a status is set, so "Connection: close" is stored as a handler field and
         // leads the sorted list. In the kPost rows the server adds it last.
         ex.BodyTooLarge();
       },
       false,
       {},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n",
       Fate::kLinger},
      {"expectation failed",
       "GET / HTTP/1.0\r\nExpect: foo\r\n\r\n",
       [](Exchange& ex) {
         // The handler's own field must go out once, with no second Connection line from the
         // server.
         ex.writer().SetHeader("Connection", "close");
         ex.writer().WriteHeader(417);
       },
       false,
       {},
       "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: "
       "0\r\n\r\n",
       Fate::kClose},
      {"fields sorted and sanitized",
       kGet,
       [](Exchange& ex) {
         // The inner line break must become two blanks, so "Injected" stays part of this value.
         // The outer blanks are trimmed.
         ex.writer().SetHeader("X-B", " b \r\nInjected: 1 ");
         // Set after X-B but expected before it, which shows the sorting.
         ex.writer().SetHeader("X-A", "a");
         // Must vanish from the answer, while the length of "hi" is still computed.
         ex.writer().SetHeader("Transfer-Encoding", "chunked");
         ex.writer().Write("hi");
       },
       false,
       {},
       "HTTP/1.1 200 OK\r\nX-A: a\r\nX-B: b   Injected: 1\r\nDate: D\r\nContent-Length: "
       "2\r\n\r\nhi",
       Fate::kKeep},
      {"HEAD with a body states its length",
       "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](Exchange& ex) { ex.writer().Write("abc"); },
       false,
       {},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\n\r\n",
       Fate::kKeep},
      {"declared length longer than the body",
       kGet,
       [](Exchange& ex) {
         // Promises 10 bytes but 3 follow, so only closing the connection can end this answer.
         ex.writer().SetHeader("Content-Length", "10");
         ex.writer().Write("abc");
       },
       false,
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\nConnection: close\r\n\r\nabc",
       Fate::kClose},
      {"declared length shorter than the body",
       kGet,
       [](Exchange& ex) {
         // The body is cut to "ab", which matches the declared length, so the connection can stay
         // open.
         ex.writer().SetHeader("Content-Length", "2");
         ex.writer().Write("abc");
       },
       false,
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: D\r\n\r\nab",
       Fate::kKeep},
      {"invalid declared length",
       kGet,
       [](Exchange& ex) {
         // Not a number, so the field is dropped and the real length 3 goes out after Date.
         ex.writer().SetHeader("Content-Length", "x");
         ex.writer().Write("abc");
       },
       false,
       {},
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 3\r\n\r\nabc",
       Fate::kKeep},
      {"handler's own Date",
       kGet,
       [](Exchange& ex) { ex.writer().SetHeader("Date", "then"); },
       false,
       {},
       "HTTP/1.1 200 OK\r\nDate: then\r\nContent-Length: 0\r\n\r\n",
       Fate::kKeep},
      {"handler closes",
       kGet,
       [](Exchange& ex) { ex.writer().SetHeader("Connection", "close"); },
       false,
       {},
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
       Fate::kClose},
  };
  // The trace adds the row's name to a failure message, as all rows share these lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = ParseOk(c.request);
    // The exchange keeps a reference to `req`, which must therefore be declared first and live
    // longer.
    Exchange ex(req);
    c.serve(ex);
    // Stops the test on a mismatch, because the steps below depend on this result.
    ASSERT_EQ(ex.Finish(), c.wantClearing);
    if (c.clearing) ex.Cleared(*c.clearing);
    std::string out;
    ex.AppendTo(&out, "D");
    EXPECT_EQ(out, c.answer);
    // Linger() is asked only when the connection isn't kept; neither one set means a plain close.
    Fate fate = ex.KeepOpen() ? Fate::kKeep : ex.Linger() ? Fate::kLinger : Fate::kClose;
    EXPECT_EQ(fate, c.fate);
  }
}

// Sends each redirect through an exchange, so the fields, the computed length and the body are
// checked together. The first row's link has 43 bytes, which must be its Content-Length. The row
// with bytes above 0x7f shows them hex-escaped in Location but left as they are in the link.
TEST(Redirect, WritesLocationTypeAndLinkAsGoDoes) {
  struct R {
    std::string method;
    std::string path;
    std::string query;
    // The handler's fields as sorted for the wire, up to the Date line.
    std::string fields;
    std::string body;
  };
  const R cases[] = {
      {"GET", "/a/c", "x=1", "Content-Type: text/html; charset=utf-8\r\nLocation: /a/c?x=1\r\n",
       "<a href=\"/a/c?x=1\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/a/", "", "Content-Type: text/html; charset=utf-8\r\nLocation: /a/\r\n", ""},
      {"POST", "/a", "", "Location: /a\r\n", ""},
      {"GET", "/", "q=<\xc3\xa9>&'\"",
       "Content-Type: text/html; charset=utf-8\r\nLocation: /?q=<%c3%a9>&'\"\r\n",
       "<a href=\"/?q=&lt;\xc3\xa9&gt;&amp;&#39;&#34;\">Moved Permanently</a>.\n\n"},
      {"GET", "//a/../b/", "", "Content-Type: text/html; charset=utf-8\r\nLocation: /b/\r\n",
       "<a href=\"/b/\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The target is "/" in each row, because Redirect() takes only the method from the request;
    // the path comes as an argument.
    Request req = ParseOk(c.method + " / HTTP/1.1\r\nHost: x\r\n\r\n");
    Exchange ex(req);
    Redirect(req, ex.writer(), c.path, c.query, 301);
    // These requests declare no body, so the result can be ignored.
    ex.Finish();
    std::string out;
    ex.AppendTo(&out, "D");
    // For HEAD, Redirect() writes no body, so no length is stated. POST has an empty body too, but
    // does get "Content-Length: 0".
    std::string length =
        c.method == "HEAD" ? "" : "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    EXPECT_EQ(out, "HTTP/1.1 301 Moved Permanently\r\n" + c.fields + "Date: D\r\n" + length +
                       "\r\n" + c.body);
  }
}

// Works on a bare writer, as Redirect() needs no exchange. The type set beforehand must survive
// and also suppress the link that a GET would get.
TEST(Redirect, KeepsAContentTypeTheHandlerSet) {
  Request req = ParseOk(kGet);
  ResponseWriter w;
  w.SetHeader("Content-Type", "text/plain");
  Redirect(req, w, "/b", "", 302);
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain");
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.Status(), 302);
}

TEST(ErrorAnswer, WritesPlainTextWithNosniff) {
  Request req = ParseOk(kGet);
  Exchange ex(req);
  // This stale length must give way to 19: the 18 characters of the text plus a line feed.
  ex.writer().SetHeader("Content-Length", "99");
  ErrorAnswer(ex.writer(), "404 page not found", 404);
  ex.Finish();
  std::string out;
  ex.AppendTo(&out, "D");
  EXPECT_EQ(out,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n\r\n"
            "404 page not found\n");
}

// The refused codes come after a valid status, which shows that the range is checked even when the
// call would otherwise be ignored.
TEST(ResponseWriter, FirstStatusCountsAndInterimCodesAreRefused) {
  ResponseWriter w;
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_EQ(w.Status(), 200);
  w.WriteHeader(444);
  w.WriteHeader(500);
  EXPECT_EQ(w.Status(), 444);
  EXPECT_THROW(w.WriteHeader(100), std::invalid_argument);
  EXPECT_THROW(w.WriteHeader(1000), std::invalid_argument);
  EXPECT_THROW(w.WriteHeader(0), std::invalid_argument);
}

TEST(ResponseWriter, FieldsAreReplacedByNameInAnyCase) {
  ResponseWriter w;
  w.SetHeader("Location", "/a");
  w.SetHeader("location", "/b");
  // The second call must replace the value, not add a field.
  ASSERT_EQ(w.Fields().size(), 1u);
  EXPECT_EQ(w.GetHeader("LOCATION"), "/b");
  w.DelHeader("Location");
  EXPECT_FALSE(w.HasHeader("location"));
}

// Two checks that work together: the number of codes with a phrase equals the length of this list,
// and each listed code has one. As the list has no duplicates, both sets must be equal between 0
// and 1000. A table entry that the binary search can't find would fail here too.
TEST(StatusText, FindsEveryCodeWithAPhrase) {
  const int withPhrase[] = {100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208,
                            226, 300, 301, 302, 303, 304, 305, 307, 308, 400, 401, 402, 403,
                            404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416,
                            417, 418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 500,
                            501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
  size_t found = 0;
  for (int code = 0; code <= 1000; ++code) {
    if (!StatusText(code).empty()) ++found;
  }
  EXPECT_EQ(found, sizeof withPhrase / sizeof withPhrase[0]);
  for (int code : withPhrase) EXPECT_FALSE(StatusText(code).empty()) << code;
}

TEST(StatusText, GivesStandardPhrasesAndNoneForOthers) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(301), "Moved Permanently");
  EXPECT_EQ(StatusText(417), "Expectation Failed");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(505), "HTTP Version Not Supported");
  // 444 and 299 fall in gaps of the table, where the search stops at 451 and 300 and must not
  // return their phrases.
  EXPECT_EQ(StatusText(444), "");
  EXPECT_EQ(StatusText(299), "");
}

// Covers a padded day, the epoch and a leap day.
TEST(FormatHTTPDate, UsesTheIMFFixdateForm) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
}

}  // namespace
}  // namespace moatline::http
