#pragma once

// The netlink socket that carries IP-set add requests to the kernel.
//
// Requests are sent and never read back: no acknowledgement is asked for, and
// whatever the kernel answers (an error for a missing set, a lack of
// privilege, ...) stays unread in the socket's receive buffer. When that
// buffer is full the kernel drops further answers; sending is not affected.
// A successful Add therefore means only that the kernel took the request.

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/base/error.h"

namespace moatline::netlink {

// Why an add was refused before anything was sent (parse errors of the entry
// carry netaddr::ParseErrc; failed system calls carry their errno).
enum class Errc {
  // The set name is empty, longer than the kernel allows or holds a NUL.
  kBadSetName = 1,
};
const std::error_category& Category();
std::error_code make_error_code(Errc e);

// The request sequence numbers: starts at 0, each request takes the next
// value, so the first request carries 1; wraps modulo 2^32. Thread-safe.
class SequenceCounter {
 public:
  // `last` is the value taken before the first request (tests start near
  // the wrap this way).
  explicit SequenceCounter(uint32_t last = 0) : value_(last) {}

  // Advances the counter and returns the new value.
  uint32_t Next() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The value the last request took (0 before any).
  uint32_t Last() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> value_{0};
};

// The one counter of the process, used by sockets unless told otherwise.
SequenceCounter& ProcessSequence();

// Owns one NETLINK_NETFILTER socket bound to a kernel-assigned port id. The
// socket belongs to the network namespace of the thread that opened it.
// Move-only; closes the socket when destroyed. Add is thread-safe (every
// request is built in its own memory and leaves in one system call); opening,
// moving and destroying are not.
class IpSetSocket {
 public:
  // Holds no socket: Add fails with "bad file descriptor".
  IpSetSocket() = default;
  IpSetSocket(IpSetSocket&& other) noexcept;
  IpSetSocket& operator=(IpSetSocket&& other) noexcept;
  ~IpSetSocket();

  // Creates the socket (AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER; no flags,
  // no options) and binds it with port id 0 and no multicast groups. On
  // failure returns the failing call's errno as Error::FromErrno ("protocol
  // not supported"); a failed bind closes the socket first. Sequence numbers
  // come from `seq`, which must outlive the socket.
  static Result<IpSetSocket> Open(SequenceCounter& seq = ProcessSequence());

  // Adds `entryText` (an address, or address/length, see
  // netaddr::ParseAddrOrPrefix) to the set `setName`: one request, one
  // sendto with flags 0 to the kernel. Returns the parse error (nothing is
  // sent and no sequence number is taken) or the sendto error (not repeated).
  Status Add(std::string_view setName, std::string_view entryText);

  // The descriptor, or -1. Only tests read from it.
  int fd() const { return fd_; }

 private:
  IpSetSocket(int fd, SequenceCounter* seq) : fd_(fd), seq_(seq) {}

  int fd_ = -1;
  SequenceCounter* seq_ = &ProcessSequence();
};

}  // namespace moatline::netlink

template <>
struct std::is_error_code_enum<moatline::netlink::Errc> : std::true_type {};
