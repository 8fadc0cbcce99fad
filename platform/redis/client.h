#pragma once

// A general Redis client: dialling (TCP, Unix-domain socket, TLS), the
// connection handshake, a command pool and a retry policy. It knows nothing
// of the system's blocks or channels.
//
// Commands: Do runs one command under the retry policy. Each attempt takes
// a slot of the command pool (at most Options::poolSize commands in flight;
// the others wait up to poolTimeout, then "redis: connection pool timeout"),
// takes an idle pooled connection or dials a new one (a dial cycle of up to
// dialAttempts attempts; each failed cycle logs
// "redis: connection pool: failed to dial after %d attempts: %v" through
// the Redis client's logger and is counted; once poolSize cycles have
// failed, new connections fail at once with the last error until a
// background probe, dialling every probeInterval, reaches the server),
// writes the command, reads its reply and releases the connection (closed
// after any failure but an error reply, and after a READONLY error reply).
// Failures in ShouldRetry (errors.h) are retried, up to maxAttempts
// attempts with the back-off of errors.h between them. A command whose
// reply timed out was already written, so the server may run it twice.
//
// Taking an idle connection closes instead each one idle for idleExpiry or
// more and, without TLS, each one the server closed or that holds unread
// data other than push frames. Push frames are never taken for replies.
// What becomes of a connection (taken, given back, or idle) is judged by
// JudgeIdle, the failed-dial count by DialBreaker (pool_policy.h).
//
// Maintenance notifications (once the server took the opt-in): a pooled
// connection marked to move serves no further command; it is handed off in
// the background as soon as the move is due, idle or not (an idle one is
// watched for bytes and for that moment). One hand-off runs per announced
// endpoint at a time, at most poolSize in all, and none for handoffBrake
// after a hand-off to that endpoint failed; a connection marked while its
// endpoint has one under way or is braked is closed instead. A hand-off dials
// without the Redis descriptor reserve, so hand-offs never take the spares
// the pool's own dials need. Moves: MoveTo repoints the client (the
// subscription does, on a move announced to it); when a dial to that moved
// address fails for good (a pooled dial cycle, the single dial of
// OpenConnection, or a hand-off's tries), the address goes back to
// Options::address with the line
// "redis: moved endpoint %s unreachable, back to %s".
//
// Threads: every coroutine of the client runs on its io_context, which one
// thread runs. Do and OpenConnection are awaited from coroutines running on
// that io_context; DoBlocking, Close, IsClosed and Stats may be called from
// any thread. The client is created and held through std::shared_ptr;
// pending work keeps it alive.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/redis/connection.h"
#include "platform/redis/errors.h"
#include "platform/redis/options.h"
#include "platform/redis/pool_policy.h"
#include "platform/resp/resp.h"

namespace moatline::redis {

namespace detail {
class Conn;
struct Shared;
}  // namespace detail

// Counters of the command pool, for tests and diagnostics.
struct PoolStats {
  uint64_t hits = 0;        // commands that found an idle connection
  uint64_t misses = 0;      // commands that needed a new connection
  uint64_t timeouts = 0;    // slot waits that ran out
  uint64_t staleConns = 0;  // idle connections found unusable and closed
  uint64_t retries = 0;     // attempts after the first, over all commands
  uint64_t totalConns = 0;  // pooled connections open now
  uint64_t idleConns = 0;   // of which idle
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Creates a client; opens no connection. With options.tls it builds the
  // client's TLS context, which can fail. poolSize 0 becomes
  // DefaultPoolSize(). `io` must outlive the client.
  // REQUIRES: options.maxAttempts >= 1.
  static Result<std::shared_ptr<Client>> Create(Options options, asio::io_context& io);
  // The same on the process's I/O thread (runtime::IoContext()).
  static Result<std::shared_ptr<Client>> Create(Options options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command (`args` as RESP bulk strings, the name first) under
  // the retry policy. A reply that is not an error reply is the value; an
  // error reply is an Error with the server's text (see errors.h). `ctx`
  // bounds the back-off waits and the waits for a pool slot: its end fails
  // the command with "context canceled" / "context deadline exceeded". A
  // deadline ends a wait when it passes; a cancellation (Context has no
  // notification) is seen when the current wait ends. Socket operations are
  // bounded by the client's time-outs alone.
  // After Close: "redis: client is closed". Empty `args` fail at once with
  // "redis: empty command".
  asio::awaitable<Result<resp::Value>> Do(Context ctx, std::vector<std::string> args);

  // Do from a thread that is not the client's I/O thread, waiting for the
  // result (start-up, tests). REQUIRES: not on the I/O thread (it would
  // deadlock), and that thread is running.
  Result<resp::Value> DoBlocking(Context ctx, std::vector<std::string> args);

  // A connection outside the command pool and its count: one dial attempt
  // within the dial time-out, then the connection handshake. Its errors are
  // those of a pooled dial, without a log line and without counting towards
  // the failed-dial count. After Close: "redis: client is closed".
  asio::awaitable<Result<std::unique_ptr<Connection>>> OpenConnection();

  // Closes the client: idle connections are closed at once, commands that
  // are waiting or later fail with "redis: client is closed", connections
  // in use are closed when released, the background probe stops.
  // Connections from OpenConnection are their owners' to close. Idempotent;
  // any thread.
  void Close();
  bool IsClosed() const;

  PoolStats Stats() const;
  const Options& options() const;
  // The pool size in force (Options::poolSize or its default).
  int PoolSize() const { return poolSize_; }
  // The endpoint type named in the maintenance-notification opt-in.
  const std::string& EndpointType() const;
  asio::io_context& IoContext() const { return io_; }

  // The server address that new connections dial: Options::address until
  // the server announces a move (maintenance notifications), which MoveTo
  // records, and again once that moved address proves unreachable (see
  // above). Called on the client's I/O thread only.
  const std::string& Address() const;
  void MoveTo(std::string address);

 private:
  Client(std::shared_ptr<detail::Shared> shared, int poolSize);

  struct SlotWaiter;
  asio::awaitable<Result<resp::Value>> attempt(const Context& ctx, const std::string& command);
  asio::awaitable<Result<std::shared_ptr<detail::Conn>>> getConn(const Context& ctx);
  asio::awaitable<Result<std::shared_ptr<detail::Conn>>> newConn();
  asio::awaitable<Result<std::shared_ptr<detail::Conn>>> dialCycle();
  asio::awaitable<Status> acquireSlot(const Context& ctx);
  asio::awaitable<Status> sleep(const Context& ctx, std::chrono::microseconds d);
  void releaseSlot();
  void release(std::shared_ptr<detail::Conn> c, const Error* failure);
  void act(std::shared_ptr<detail::Conn> c, const IdleVerdict& v);
  // A dial to `dead` failed for good: when it is a moved endpoint and the
  // client's address, the address goes back to Options::address.
  void fallBack(const std::string& dead);
  // Closes a pooled connection for good.
  void discard(detail::Conn& c);
  void putIdle(std::shared_ptr<detail::Conn> c,
               std::optional<std::chrono::steady_clock::time_point> lookAgainAt);
  bool takeIdle(const std::shared_ptr<detail::Conn>& c);
  void startHandoff(std::shared_ptr<detail::Conn> c);
  static asio::awaitable<void> watchIdle(
      std::weak_ptr<Client> weak, std::shared_ptr<detail::Conn> c,
      std::optional<std::chrono::steady_clock::time_point> lookAgainAt);
  static asio::awaitable<void> handoff(std::weak_ptr<Client> weak,
                                       std::shared_ptr<detail::Shared> shared,
                                       std::shared_ptr<detail::Conn> old, std::string endpoint);
  void closeOnIo();
  static asio::awaitable<void> probe(std::weak_ptr<Client> weak,
                                     std::shared_ptr<detail::Shared> shared);
  static asio::awaitable<std::optional<Result<resp::Value>>> doOptional(
      std::shared_ptr<Client> self, Context ctx, std::vector<std::string> args);

  std::shared_ptr<detail::Shared> shared_;
  asio::io_context& io_;
  const int poolSize_;

  // On the I/O thread only.
  std::vector<std::shared_ptr<detail::Conn>> idle_;
  int slotsInUse_ = 0;
  std::deque<SlotWaiter*> waiters_;
  DialBreaker breaker_;
  HandoffGate handoffs_;
  std::mt19937_64 rng_;

  struct Counters {
    std::atomic<uint64_t> hits{0}, misses{0}, timeouts{0}, staleConns{0}, retries{0}, totalConns{0},
        idleConns{0};
  };
  Counters counters_;
};

}  // namespace moatline::redis
