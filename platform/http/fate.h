#pragma once

// Whether a connection carries another request after an answer: the one
// place that decides it, from what the client asked, what the answer says
// and what became of the request body.
//
// The rules, in the order they apply:
//   - a request refused while its head was read closes the connection; after
//     431 the server first shuts down its sending side and waits;
//   - the HTTP/2 preface closes it;
//   - a body the server read itself before answering ("OPTIONS *") that was
//     too long closes it with that pause; a read error closes it at once;
//   - an answer that declares more body than it carries closes it;
//   - an HTTP/1.0 client that asked for "keep-alive" keeps it when the answer
//     can be delimited without closing (HEAD, a declared length, or no body),
//     and the answer says "Connection: keep-alive" unless it names a
//     Connection of its own; an answer declaring its own length with
//     "Connection: keep-alive" keeps it even when the body falls short;
//   - otherwise HTTP/1.0 closes, and so does a client that asked to close;
//   - an answer saying "Connection: close" closes;
//   - "100-continue" with a body, never answered, closes;
//   - a connection still open has its unread body cleared before the answer:
//     too long to clear closes it with the pause and "Connection: close"
//     from the server (the answer's own Connection field dropped); a read
//     error closes it at once;
//   - an answer on a closing connection whose Connection field lacks
//     "close" loses that field, and for HTTP/1.1 the server sends "close".
//
// Pure: no I/O, standard library only. Thread-compatible.

#include <string_view>

#include "platform/http/request.h"

namespace moatline::http {

// What became of a request body the server read or cleared.
enum class BodyOutcome {
  kNotRead,    // not read (yet)
  kRead,       // read to its end
  kTooLong,    // longer than the server reads, or declared so
  kReadError,  // the connection failed or the framing was malformed
};

struct FateInput {
  // The request refused while its head was read (kNone: it was read).
  RequestError refused = RequestError::kNone;

  // What the client asked (Request).
  bool http11 = true;             // HTTP/1.1 or later
  bool wantsClose = false;        // Request::WantsClose
  bool http10KeepAlive = false;   // Request::WantsHTTP10KeepAlive
  bool h2Preface = false;         // Request::IsHTTP2Preface
  bool hasBody = false;           // a body is declared (length not 0, or chunked)
  bool continuePending = false;   // "100-continue" with a body, never answered

  // What the answer says.
  std::string_view connection;    // the answer's own Connection value
  bool hasConnection = false;     // the answer names a Connection field (even empty)
  bool ownLength = false;         // the answer declares a valid Content-Length of its own
  bool delimited = false;         // HEAD, a known length, or a status without a body
  bool shortBody = false;         // declared more body than it carries

  // The body read by the server before the answer was made ("OPTIONS *").
  BodyOutcome readBefore = BodyOutcome::kNotRead;
  // The body cleared after the answer was made.
  BodyOutcome cleared = BodyOutcome::kNotRead;
};

struct ConnectionFate {
  // The connection carries another request.
  bool keepOpen = false;
  // Before closing, shut down the sending side and pause.
  bool linger = false;
  // The body must be cleared before the answer leaves; decide again with
  // the outcome in `cleared`.
  bool clearBody = false;
  // The server's own Connection field ("", "close", "keep-alive").
  std::string_view connection;
  // The answer's own Connection field is not sent.
  bool dropOwnConnection = false;
};

ConnectionFate DecideFate(const FateInput& in);

}  // namespace moatline::http
