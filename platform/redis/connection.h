#pragma once

// One connection to the Redis server outside the command pool, for callers
// that run their own protocol on it (the publish/subscribe subscription).
// Obtained from Client::OpenConnection, already dialled (one attempt) and
// through the connection handshake.
//
// Thread safety: every member is called on the client's io_context thread.
// At most one Write and one Read may be outstanding at a time; a Write may
// run while a Read waits.
//
// Lifetime: closing or destroying the Connection while a Read or Write is
// pending is safe: the pending operation fails at once with
// "use of closed network connection" (Errc::kConnClosed).

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/redis/options.h"
#include "platform/redis/push.h"
#include "platform/resp/resp.h"

namespace moatline::redis {

namespace detail {
class Conn;
}

class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::Conn> conn);
  // Closes the connection.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes `bytes` (one or more commands already encoded, for example with
  // resp::AppendCommand) within `timeout`. Fails with a network error,
  // Errc::kIoTimeout or Errc::kConnClosed; the connection is then broken.
  asio::awaitable<Status> Write(std::string bytes, Duration timeout);

  // Reads the next value. With a time-out the whole value must arrive
  // within it (Errc::kIoTimeout); without one the read waits until a value
  // arrives or the connection fails. An error reply is a value (IsError()),
  // not a failure; failures are end of stream (Errc::kEof), network errors,
  // time-outs, Errc::kConnClosed and unreadable bytes (resp::Errc), after
  // which the connection is broken.
  asio::awaitable<Result<resp::Value>> Read(std::optional<Duration> timeout,
                                            ReadMode mode = ReadMode::kReply);

  // Closes the socket at once, without a command to the server. Idempotent.
  void Close();

  bool IsClosed() const;
  // True after a failed Write or Read, or a close: the connection must be replaced.
  bool Broken() const;
  // True when the client has marked the connection unusable (maintenance
  // notifications); it must be replaced.
  bool MarkedUnusable() const;
  // The endpoint the server announced this connection should move to, if
  // any (maintenance notifications); the connection must be replaced by one
  // to that endpoint.
  std::optional<std::string> MoveEndpoint() const;
  // The server's address as connected ("127.0.0.1:6379", "[::1]:6379" or
  // the socket path).
  std::string RemoteAddress() const;
  // True when the server accepted HELLO 3 (RESP3, push frames).
  bool Resp3() const;
  // The client's number for this connection (log lines).
  int Id() const;

 private:
  std::shared_ptr<detail::Conn> conn_;
};

}  // namespace moatline::redis
