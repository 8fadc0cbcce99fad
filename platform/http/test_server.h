#pragma once

// Test fixtures for the HTTP server: a server on its own I/O thread with a
// recording handler, a blocking raw client, and the log captured.
// Test code only.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace moatline::http::testing {

// Records every request it serves and answers `status` (444). Paths:
//   /panic   throws std::runtime_error("boom");
//   /hold    waits until Release() before answering.
class RecordingHandler : public Handler {
 public:
  struct Seen {
    std::string method;
    std::string path;
    std::string realIp;
  };

  asio::awaitable<void> ServeHTTP(const Request& req, ResponseWriter& w) override;

  std::vector<Seen> seen() const;
  std::vector<std::string> paths() const;
  // Held requests that have been answered (or abandoned) after Release.
  int releasedCount() const;
  // Lets every held request (and later ones) go on. Runs on `io`.
  void Release(asio::io_context& io);
  // Waits until `n` requests were seen; false after `timeout`.
  bool WaitForSeen(size_t n, std::chrono::milliseconds timeout) const;

  int status = 444;

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  int released_ = 0;
  // Touched on the I/O thread only.
  bool open_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> held_;
};

// A server on 127.0.0.1 (free port) with its own io_context and thread,
// serving a router whose only pattern "/" leads to `handler`.
class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();

  uint16_t port() const { return port_; }
  // The error Serve returned, once it did.
  std::optional<std::string> served() const;
  // Stops accepting (on the I/O thread).
  void Close();
  size_t headBytesCharged() const { return server_->HeadBytesCharged(); }

  asio::io_context io;
  RecordingHandler handler;
  Router router;

 private:
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::optional<std::string> served_;
  std::thread thread_;
};

// A blocking client socket; every wait is bounded (5 s by default).
class Client {
 public:
  explicit Client(uint16_t port);
  ~Client();
  Client(const Client&) = delete;

  void Send(std::string_view data);
  // Everything until the server closes; `closed` tells whether it did
  // within the bound (a reset counts as closed).
  std::string ReadToEnd(bool* closed);
  // Exactly `n` bytes, fewer if the connection ends or the bound passes.
  std::string ReadN(size_t n);
  // One answer: through the empty line, then Content-Length bytes of body
  // unless `head`.
  std::string ReadAnswer(bool head = false);
  // True when nothing arrives for `wait` and the connection is still open.
  bool Quiet(std::chrono::milliseconds wait);
  // True when the connection is reset (or fully closed) within `wait`.
  bool Reset(std::chrono::milliseconds wait);
  // Waits up to `wait` for the connection to end; returns errno of the
  // ending read (0 for an orderly end, ECONNRESET for a reset), or -1 when
  // it did not end.
  int WaitForEnd(std::chrono::milliseconds wait);
  void ShutdownWrite();
  void Close();
  // Closes with a reset (SO_LINGER 0).
  void Abort();
  uint16_t localPort() const;

 private:
  int fd_ = -1;
};

// Whether `d` has the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
bool IsHTTPDate(std::string_view d);

// Replaces each "Date: <IMF-fixdate>" with "Date: {date}"; a Date of
// another form is left alone, so the comparison fails.
std::string NormalizeDate(std::string s);

// Captures the process logger's lines while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  // Waits until the text holds `needle` `count` times; false after `timeout`.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout, size_t count = 1) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Open descriptors of this process.
size_t OpenDescriptors();

// Counts the occurrences of `needle` in `haystack`.
size_t Count(std::string_view haystack, std::string_view needle);

}  // namespace moatline::http::testing
