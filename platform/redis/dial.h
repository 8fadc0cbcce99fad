#pragma once

// Dialling the Redis server: one connection attempt within the dial
// time-out. An address beginning with "/" is a Unix-domain stream socket;
// any other is "host:port", an IP literal used as it is, a name resolved
// (the lookup shares the dial time-out), each resolved address tried in
// turn. TCP connections get no-delay, keep-alive (idle time and interval
// Options::keepAlive) and a user time-out (Options::tcpUserTimeout). With
// TLS the TLS handshake follows the connect, over TCP and over a Unix-domain
// socket alike, with the server name (the address text before its last ":",
// a socket path as a whole) and certificate checks of platform/tls; a
// rejected certificate fails the dial before anything is written.
//
// Errors read as "dial tcp 127.0.0.1:6379: connect: connection refused",
// "dial tcp: lookup NAME: no such host", "dial unix PATH: connect: ...",
// "dial tcp: address ADDR: missing port in address"; a time-out fails with
// Errc::kConnectTimeout ("...: i/o timeout"). Runs on the client's
// io_context thread.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/redis/conn.h"

namespace moatline::redis::detail {

// `fromReserve`: the socket takes the place of a spare of the Redis
// descriptor reserve (runtime::RedisReserve()). A hand-off dials without
// it: the connection it replaces still holds its spare, and hand-offs must
// never leave the pool's own dials without one.
asio::awaitable<Result<std::shared_ptr<Conn>>> DialOnce(std::shared_ptr<Shared> shared,
                                                        std::string address,
                                                        bool fromReserve = true);

}  // namespace moatline::redis::detail
