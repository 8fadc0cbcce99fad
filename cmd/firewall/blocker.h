#pragma once

// The address blocker: the receiving end of a block. Every payload that
// arrives on the channel "blackhole" becomes one add request to the kernel's
// IP sets: an IPv4 address (or network) to "blackhole4", an IPv6 address as
// its /64 network to "blackhole6". The outcome is logged through the process
// logger; nothing is remembered, retried or batched.
//
// The kernel's answers are never read, so "was blocked" means the request was
// handed to the kernel: with a set missing or without the right to change
// sets, well-formed payloads are still logged as blocked.
//
// An entry that overlaps one of this host's protected networks (loopback, the
// unspecified address, its own addresses, its Redis server's, those of
// MOATLINE_NEVER_BLOCK: internal/host_protection.h) is refused like one that
// does not parse: nothing is sent, no sequence number is taken, and the line
// is "Unable to block <ipAddress>".

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "internal/host_protection.h"
#include "platform/base/error.h"
#include "platform/netlink/ipset_socket.h"

namespace moatline::firewall {

// The process-wide kernel IP-set handle. Start-up writes it once, before the
// subscriber task starts; afterwards only the subscriber task uses it, so no
// lock guards it. Never closed or replaced while the daemon runs.
netlink::IpSetSocket& ipSet();

// Opens the kernel IP-set interface and stores it as the process-wide handle
// before the outcome is examined: after a failure the handle holds no socket.
// Returns the system error of the socket or bind call ("protocol not
// supported", "permission denied", ...); start-up ends the process then. Not
// thread-safe; called once, before the subscriber task starts.
Status openIpSetInterface();

// The process-wide protection of this host's own networks. Start-up sets it
// once (step 2), before the subscriber task starts; afterwards the subscriber
// task checks every entry against it and the Redis client notes the
// addresses it resolved (NoteRedisAddresses is thread-safe). Null before.
fleet::HostProtection* hostProtection();
void setHostProtection(std::unique_ptr<fleet::HostProtection> protection);

// Blocks the payload `ipAddress`, exactly as received: when it holds a ":"
// anywhere, adds ipAddress + "/64" to "blackhole6", otherwise adds it
// unchanged to "blackhole4". Logs "<ipAddress> was blocked" when the request
// was sent and "Unable to block <ipAddress>" when the entry did not parse,
// overlaps a protected network or the send failed; the payload is shown byte
// for byte (NUL bytes and "%" included) and the error itself is not logged.
// Uses the process-wide handle and protection.
void blockAddress(std::string_view ipAddress);

// The same on a given socket and protection. Only tests pass none, to see
// the requests of protected entries.
void blockAddress(netlink::IpSetSocket& socket, fleet::HostProtection* protection,
                  std::string_view ipAddress);

// The subscriber task's callback: blockAddress(ipAddress) on the process-wide
// handle. Never suspends: the add is one send that the kernel handles within
// the call (its answers are not read), the log line one write.
asio::awaitable<void> blockAddressTask(std::string ipAddress);

}  // namespace moatline::firewall
