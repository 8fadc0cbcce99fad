#pragma once

// Answers to handled requests: what a handler fills (ResponseWriter) and how
// the server turns it into bytes (Exchange).
//
// An answer is the status line ("HTTP/1.1 " or, for an HTTP/1.0 request,
// "HTTP/1.0 "; the code and its reason phrase, or "%03d status code %d" for a
// code without one), the handler's fields sorted by name, then the server's
// own in this order: Date (IMF-fixdate, UTC) unless the handler set one;
// Content-Length with the body's length unless the method is HEAD (and the
// handler wrote nothing) or the status has no body; Connection "keep-alive"
// for an HTTP/1.0 request that asked for it, "close" for an HTTP/1.1 request
// whose connection closes after the answer or for any request whose body is
// too long to clear. Then the empty line and the body (none for HEAD, 1xx,
// 204, 304). The rules follow a Go net/http server, which decides the same
// way.
//
// Pure: standard library only. Thread-compatible.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/fate.h"
#include "platform/http/request.h"

namespace moatline::http {

// The standard reason phrase of `code`, "" for a code without one (444).
std::string_view StatusText(int code);

// `t` in the IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::time_t t);

// What a handler fills in. The body is kept in memory and leaves with the
// answer once the handler has returned; the server sets Content-Length
// itself and frames nothing else (a Transfer-Encoding field set here is
// dropped).
class ResponseWriter {
 public:
  // Sets the field `name` to `value`, replacing any of that name (case
  // ignored). Line breaks in either become blanks when written.
  void SetHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  // The value of the field `name`, "" when not set.
  std::string_view GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  // Sets the status. The first call counts; later ones are ignored.
  // REQUIRES: 200 <= code <= 999 (interim answers are never sent);
  // otherwise throws std::invalid_argument, which fails the handler.
  void WriteHeader(int code);
  // Appends to the body (setting status 200 if none was set).
  void Write(std::string_view data);

  // The status (200 when none was set).
  int Status() const { return status_ == 0 ? 200 : status_; }
  bool WroteHeader() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  int status_ = 0;
  std::string body_;
};

// Sends the client to `path` (an escaped local path) with `rawQuery`
// (appended after "?" when not empty): `code` (a 3xx status) and Location
// with the path cleaned once more, its trailing slash kept, and bytes >= 0x80
// hex-escaped. GET and HEAD also get "Content-Type: text/html;
// charset=utf-8", GET a short HTML body linking the location, unless the
// handler had set a Content-Type.
void Redirect(const Request& req, ResponseWriter& w, std::string_view path,
              std::string_view rawQuery, int code);

// A plain-text error answer: `code`, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff" and `text` plus a line
// feed as the body.
void ErrorAnswer(ResponseWriter& w, std::string_view text, int code);

// One request's answer, from the handler's writer to the bytes on the wire.
// The connection's fate is DecideFate's (fate.h); the exchange gathers what
// it needs. The server:
//   1. may mark the exchange (BodyRead, BodyTooLarge, CloseAfterReply) while
//      it reads a body itself before running the handler;
//   2. runs the handler on writer();
//   3. calls Finish(); if it returns true, clears the request body (at most
//      262,144 + 1 bytes, none if 262,144 or more are declared) and reports
//      the outcome with Cleared();
//   4. writes AppendTo()'s bytes, then keeps the connection (KeepOpen()), or
//      shuts its sending side down and waits before closing (Linger()), or
//      closes it.
class Exchange {
 public:
  enum class Clearing { kCleared, kTooLong, kReadError };

  // REQUIRES: `req` outlives the exchange.
  explicit Exchange(const Request& req);

  ResponseWriter& writer() { return w_; }

  // The server failed reading the body itself: the connection closes after
  // this answer.
  void CloseAfterReply() { in_.readBefore = BodyOutcome::kReadError; }
  // The server read the body itself and found it longer than it reads:
  // "Connection: close" (as the handler's field) and the closing pause.
  void BodyTooLarge();
  // The server read the whole body itself.
  void BodyRead() { in_.readBefore = BodyOutcome::kRead; }
  // The client asked for 100-continue with a body, which is never read: the
  // connection closes after the answer.
  void ContinueNotSent() { in_.continuePending = true; }

  // Settles the fields once the handler has returned. True when the body
  // must be cleared before the answer.
  bool Finish();
  // The outcome of clearing the body.
  void Cleared(Clearing c);

  // Appends the answer; `date` is the Date value to send.
  void AppendTo(std::string* out, std::string_view date) const;

  bool KeepOpen() const { return fate_.keepOpen; }
  bool Linger() const { return fate_.linger; }

 private:
  const Request& req_;
  ResponseWriter w_;
  FateInput in_;
  ConnectionFate fate_;
  // Settled by Finish().
  int status_ = 200;
  bool bodyAllowed_ = true;
  int64_t contentLength_ = -1;
  bool autoLength_ = false;
};

}  // namespace moatline::http
