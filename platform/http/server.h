#pragma once

// The HTTP/1.0 and HTTP/1.1 server: a listener, its accept loop and one task
// per connection, all coroutines on one executor. A connection's task runs
// while the connection has bytes to serve; a drained connection is parked
// on a readiness watch that owns it, and its next bytes start a new task.
//
// Per connection: requests are read and answered strictly one after another;
// a request sent before the previous answer waits unread (bytes already read
// with the previous one are kept for it). A request is read by
// RequestReader; one it refuses gets FailureAnswer and the connection closes
// (after 431, the server first shuts down its sending side and waits
// `lingerDelay`). A non-empty Expect other than "100-continue" gets 417 and
// the close. "OPTIONS *" is answered 200 with "Content-Length: 0" after at
// most 4096 body bytes are read. Everything else goes to the handler. Its
// answer (Exchange) leaves once the handler has returned and the body has
// been cleared: a body declared at 262,144 bytes or more is not read, others
// are read up to 262,144 + 1 bytes; a body too long to clear closes the
// connection after the answer, with the sending side shut down first and a
// pause of `lingerDelay`; a read error closes it at once. An HTTP/1.1 request
// with "Expect: 100-continue" and a body gets no interim answer, and its
// connection closes after the answer. A client that closes before sending a
// complete request gets no answer.
//
// There are no time limits and no limit on connections. Accepted sockets get
// TCP_NODELAY, keep-alive probes after 15 s idle, every 15 s, 9 of them, and
// TCP_INQ where the system allows it (a read then learns what is left and
// saves the read that would find nothing). An idle connection keeps no read
// buffer and no coroutine frame: its socket, a small record and one
// readiness wait. One with bytes to read gets a 512-byte buffer (larger
// input a 4 KiB one), given back when drained. Long heads share a budget
// (ServerOptions::headBudget); one that finds it spent pauses its reads (a
// paused connection that is reset is closed within a second). A
// connection that ends in any
// way (end of stream, reset) is closed as soon as it is seen, or once its
// handler returns.
//
// Accepting (AcceptFailureAction): a failure for want of file descriptors (in
// the process or the system) or a time-out is logged through the process
// logger as "http: Accept error: <error>; retrying in <delay>", with the
// delay starting at 5 ms, doubling up to 1 s and reset by a successful
// accept. Interrupted calls, connections aborted before they were accepted
// and network errors pending on a new connection are retried at once,
// without a line. Any other failure ends Serve.
//
// A handler that throws is caught for its connection alone: the line
// "http: panic serving <client address>: <what()>" followed by the stack
// trace of the connection's task (at most 64 KiB) goes to the process
// logger, and the connection is closed without an answer.
//
// Thread safety: the server and its connections run on the executor given;
// with an io_context run by several threads each connection stays on one
// task at a time. Construct, Listen, Serve and Close from that executor's
// thread (or before it runs).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace moatline::http {

// The server's fixed settings; tests may shorten the durations.
struct ServerOptions {
  // Request line and header fields, read-ahead included.
  size_t maxHeaderBytes = kMaxHeaderBytes + kHeaderReadAhead;
  // A body longer than this is not cleared: the connection closes instead.
  uint64_t maxClearedBody = 262144;
  // What "OPTIONS *" reads of its body.
  uint64_t maxOptionsBody = 4096;
  // Pause between shutting down the sending side and closing.
  std::chrono::milliseconds lingerDelay{500};
  // Memory for request heads: a head that outgrows `freeHeadBytes` needs a
  // share of `headBudget` (room for the whole limit, maxHeaderBytes) and
  // reads nothing more until it gets one; shares come back as heads
  // complete or their connections close. One head at a time always gets one.
  size_t freeHeadBytes = 8 << 10;
  size_t headBudget = 16 << 20;
  // Back-off after temporary accept failures.
  std::chrono::milliseconds acceptRetryMin{5};
  std::chrono::milliseconds acceptRetryMax{1000};
};

class Server {
 public:
  // `handler` answers every request that passes the server's own rules
  // (usually DefaultRouter()). REQUIRES: it outlives the server and every
  // connection task.
  Server(asio::any_io_executor ex, Handler& handler, ServerOptions options = {});
  Server(asio::io_context& io, Handler& handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" (an IPv4 literal, a bracketed IPv6 literal, or an
  // empty host for every IPv4 address; port 0 picks a free one). Fails with
  // texts in the form "listen tcp 127.0.0.1:1621: bind: address already in
  // use".
  Status Listen(std::string_view address);
  // The address listened on. REQUIRES: Listen succeeded.
  asio::ip::tcp::endpoint LocalEndpoint() const;

  // Accepts and serves connections until accepting fails for good; returns
  // that failure ("accept tcp 127.0.0.1:1621: accept4: ...", never ok), or
  // "http: Server closed" after Close(). Connection tasks go on after it
  // returns. REQUIRES: Listen succeeded; the server outlives the call.
  asio::awaitable<Status> Serve();

  // Stops accepting and closes the listener. Open connections go on.
  void Close();

  // Bytes of the head budget given out (for tests).
  size_t HeadBytesCharged() const;

  // What connection tasks share with the server (internal).
  struct Shared;

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Shared> shared_;
  asio::ip::tcp::acceptor acceptor_;
  std::string addressText_;
  bool closed_ = false;
};

// Listens on `address` and serves until accepting fails; returns the
// listening or accepting failure (never ok). Runs on the executor that awaits it.
// REQUIRES: `handler` outlives every connection task.
asio::awaitable<Status> ListenAndServe(std::string address, Handler& handler,
                                       ServerOptions options = {});

// What the accept loop does after accept4 failed with `err`.
enum class AcceptRetry {
  // No connection is waiting (EAGAIN): wait until one is.
  kWait,
  // The failure concerned one connection, now gone (aborted, or a network
  // error pending on it such as ENETDOWN or EHOSTUNREACH), or the call was
  // interrupted: accept again at once, without a line.
  kAtOnce,
  // Out of descriptors in the process or the system, or a time-out: log
  // the failure and accept again after a pause.
  kAfterPause,
  // Anything else (out of memory or buffers included): serving ends.
  kStop,
};
AcceptRetry AcceptFailureAction(int err);

// Applies the settings of accepted sockets (TCP_NODELAY, keep-alive probes)
// to `fd`. Returns false if the system refused one.
bool ConfigureAcceptedSocket(int fd);

}  // namespace moatline::http
