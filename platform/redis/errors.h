#pragma once

// Errors of the Redis client and the retry decision taken on them.
//
// Every failure of a command carries a std::error_code: one of Errc below,
// a system error (errno, Asio's netdb/addrinfo codes) of a network
// operation, an OpenSSL error (platform/tls), or a RESP reader error
// (platform/resp). Whether a command is retried is decided on that code
// alone. An error reply of the server is an Error whose text is the
// server's text and whose code classifies its first word.

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/error.h"

namespace moatline::redis {

enum class Errc {
  kClosed = 1,      // "redis: client is closed": used after Close()
  kPoolTimeout,     // "redis: connection pool timeout": no free slot in time
  kEof,             // the server ended the stream (also inside a reply, or a TLS stream cut short)
  kIoTimeout,       // writing a command or reading its reply took too long
  kConnectTimeout,  // dialling, TLS handshake or connection handshake took too long
  kConnClosed,      // the connection was closed locally while in use
  kCanceled,        // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  // Error replies, by their first word.
  kReplyLoading,      // "LOADING ": the server is loading its data
  kReplyReadOnly,     // "READONLY ": a replica (after a fail-over); the connection is closed
  kReplyClusterDown,  // "CLUSTERDOWN "
  kReplyTryAgain,     // "TRYAGAIN "
  kReplyMasterDown,   // "MASTERDOWN "
  kReplyNoReplicas,   // "NOREPLICAS "
  kReplyMaxClients,   // "ERR max number of clients reached"
  kReply,             // any other error reply (authentication, rights, unknown command ...)
};
const std::error_category& Category();
std::error_code make_error_code(Errc e);

// The text of a system or network error code in an error message: the
// system's description for errno values ("connection refused"), else the
// category's own message.
std::string ErrorCodeText(std::error_code ec);

// An error reply as an Error: the server's text, classified.
Error ReplyError(std::string_view text);

// True when the code is an error reply of the server (any kReply* value).
bool IsReplyError(std::error_code ec);

// True when the failure leaves the connection in step, so that it may
// serve again: an error reply, except READONLY (the server turned replica;
// a new connection may reach the primary). The one place READONLY is
// judged, for the pool and the subscription alike.
bool KeepsConnection(const Error& failure);

// The retry policy: end of stream, a pool time-out, a network error that is
// no time-out, a time-out while writing a command or reading its reply, and
// the error replies LOADING, READONLY, CLUSTERDOWN, TRYAGAIN, MASTERDOWN,
// NOREPLICAS and "ERR max number of clients reached" are retried. Not
// retried: a time-out while getting a connection, the end of the caller's
// context, every other error reply, TLS errors (a rejected certificate) and
// anything else.
bool ShouldRetry(const Error& e);

// The wait before attempt n (1 ..): min + uniform [0, min × 2^n), at most max.
std::chrono::microseconds Backoff(int n, std::chrono::milliseconds min,
                                  std::chrono::milliseconds max, std::mt19937_64& rng);

}  // namespace moatline::redis

namespace std {
template <>
struct is_error_code_enum<moatline::redis::Errc> : true_type {};
}  // namespace std
