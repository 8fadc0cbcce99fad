#pragma once

// Settings of a Redis client. Every duration and limit is a field whose
// default is the client's fixed value, so tests can run the same code in
// milliseconds. Plain value type.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Only named in a callback's type here; Asio's header is the callee's.
namespace asio::ip {
class address;
}  // namespace asio::ip

namespace moatline::redis {

using Duration = std::chrono::milliseconds;

// 10 × the number of processors this process may run on
// (sched_getaffinity), at least 10.
int DefaultPoolSize();

struct Options {
  // "host:port" for TCP, a path beginning with "/" for a Unix-domain stream
  // socket. Taken verbatim.
  std::string address = "localhost:6379";
  // TLS over TCP: minimum TLS 1.2, server-name indication and certificate
  // check against the system's trusted authorities for the address text
  // before its last ":".
  bool tls = false;
  // Logical database, selected after login when greater than 0.
  int64_t db = 0;
  // ACL user ("default" in HELLO when empty) and password (no login when empty).
  std::string user;
  std::string password;
  // Sent with CLIENT SETINFO on every new connection.
  std::string libName = "moatline-redis";
  std::string libVersion = "1.0.0";

  // One connection attempt: name resolution, connect and TLS handshake.
  Duration dialTimeout{5000};
  // One dial cycle for a pooled connection: at most dialAttempts attempts,
  // dialPause after each failed one, within dialCycleLimit.
  int dialAttempts = 5;
  Duration dialPause{100};
  Duration dialCycleLimit{5000};
  // TCP keep-alive idle time and probe interval.
  std::chrono::seconds keepAlive{300};
  // How long data written on a TCP connection may stay unacknowledged before
  // the kernel gives the connection up (TCP_USER_TIMEOUT): a server gone
  // without a reset (power loss, a partition) fails the next write within
  // this time instead of after some 15 minutes of retransmissions. 0 leaves
  // the kernel's default.
  Duration tcpUserTimeout{30000};
  // Most that one reply or push frame may cost in memory while it is read
  // (its strings' bytes, plus the size of a value for each element): past
  // it the read fails with a protocol error, which is not retried. Room for
  // the largest message a block request can cause (a header value of about
  // 1 MiB) and for any server's HELLO map; a flood of tiny elements stops
  // after some ten thousand.
  int64_t maxValueCost = 1536 * 1024;
  // Writing a command and reading its reply (also each handshake step).
  Duration writeTimeout{3000};
  Duration readTimeout{3000};

  // Commands in flight at once; 0 means DefaultPoolSize(), read when the
  // client is created.
  int poolSize = 0;
  // Longest wait for a free slot ("redis: connection pool timeout").
  Duration poolTimeout{4000};
  // A pooled connection idle this long is closed when next taken.
  Duration idleExpiry{30 * 60 * 1000};

  // Attempts per command (the first and the retries) and the back-off
  // between them: minBackoff + random [0, minBackoff × 2^n), at most maxBackoff.
  int maxAttempts = 11;
  Duration minBackoff{100};
  Duration maxBackoff{5000};
  // Pause of the background dial probe between its attempts.
  Duration probeInterval{1000};

  // Maintenance notifications (once the server took the opt-in): the read
  // and write time-outs while a raise holds; how long a connection that was
  // just moved keeps them raised; the tries of one hand-off, the pause
  // after a failed one and the brake after a failed hand-off; and the idle time after which a pooled connection
  // is checked for push frames before a command is written on it (always
  // without TLS, where checking costs no read).
  Duration maintenanceTimeout{10000};
  Duration handoffRaise{20000};
  int handoffTries = 3;
  Duration handoffPause{100};
  // After a hand-off to an endpoint failed, connections marked to move
  // there close without a hand-off for this long (each try logs a line).
  Duration handoffBrake{5000};
  Duration idlePushCheck{5000};

  // Told every address that a dial of this client found for a server
  // name: the configured address and any endpoint a move pointed to. Called
  // after each successful lookup with all the addresses it returned (an IP
  // literal counts as a lookup of itself; a Unix-domain socket path is
  // none), on the client's I/O thread, before the addresses are dialled.
  // It must be thread-safe towards its other users and must not block: the
  // I/O thread waits for it.
  std::function<void(const std::vector<asio::ip::address>&)> onResolved;

  // For tests: called at named points ("written": a command was written,
  // before its reply is read; "received": the subscription read an item);
  // it may throw to stand in for a failure such as std::bad_alloc.
  std::function<void(std::string_view point)> faultHook;
};

}  // namespace moatline::redis
