#pragma once

// What serves a request: a coroutine given the parsed request and the
// answer to fill.

#include <asio/awaitable.hpp>
#include <functional>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace moatline::http {

// ServeHTTP runs on the task of the request's connection and may suspend
// (await other I/O); that connection reads nothing more until it returns,
// and its answer leaves only then, built from `w` (see Exchange). `req` and
// `w` live until ServeHTTP completes. The request body is not offered: the
// server discards it after the handler.
//
// A handler that throws fails its connection alone: the server logs
// "http: panic serving <client>: <what()>" with a stack trace and closes the
// connection without an answer.
//
// Handlers run on the I/O thread(s) of the server's executor, concurrently
// for different connections.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> ServeHTTP(const Request& req, ResponseWriter& w) = 0;
};

// A Handler made of a function that returns the awaitable. The function is
// kept in the HandlerFunc, so a lambda's captures live as long as it does.
class HandlerFunc : public Handler {
 public:
  using Fn = std::function<asio::awaitable<void>(const Request&, ResponseWriter&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> ServeHTTP(const Request& req, ResponseWriter& w) override {
    return fn_(req, w);
  }

 private:
  Fn fn_;
};

}  // namespace moatline::http
