#pragma once

// The kernel IP-set add request, built in memory. Pure: no socket; thread-safe.
//
// One netlink message per entry; header fields and attribute headers in host
// byte order, every attribute padded with zero bytes to a multiple of 4:
//
//   nlmsghdr   len | type 0x0609 (ipset subsystem, add) | flags NLM_F_REQUEST
//              | seq | pid 0
//   nfgenmsg   family AF_INET (for IPv6 entries too) | version 0 | res_id 0
//   PROTOCOL   u8 6
//   SETNAME    name, NUL
//   DATA       (nested)
//     IP       (nested)
//       IPADDR_IPV4 | IPADDR_IPV6   address bytes, network order
//     CIDR     u8, only when the entry has a prefix length
//     LINENO   u32 0, network order
//
// No acknowledgement is asked for and no flag that makes a present entry an
// error (NLM_F_EXCL) or creates anything is set; no element option (timeout
// and the like) is ever sent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/netaddr/netaddr.h"

namespace moatline::netlink {

// The IP-set protocol version the requests carry. The kernel accepts 6 and
// 7, whose add requests are the same.
inline constexpr uint8_t kIpSetProtocol = 6;

// Longest set name the kernel knows (its limit holds the terminating NUL).
inline constexpr size_t kMaxSetNameLen = 31;

// Largest request: an IPv6 entry with a prefix length in a set whose name has
// kMaxSetNameLen bytes.
inline constexpr size_t kMaxAddRequestSize = 16 + 4 + 8 + (4 + 32) + 44;

// One built request; Bytes() is what goes to the kernel.
struct AddRequest {
  std::array<uint8_t, kMaxAddRequestSize> buf;
  size_t size = 0;

  std::span<const uint8_t> Bytes() const { return {buf.data(), size}; }
};

// True when `name` can travel as a set name: 1..kMaxSetNameLen bytes, no NUL.
bool ValidSetName(std::string_view name);

// The add request with sequence number `seq` that puts `entry` into the set
// `setName`. The address travels with every bit as given; the prefix length,
// when present, as IPSET_ATTR_CIDR.
// REQUIRES: ValidSetName(setName); entry.addr is IPv4 or IPv6.
AddRequest BuildAddRequest(uint32_t seq, std::string_view setName,
                           const netaddr::AddrOrPrefix& entry);

}  // namespace moatline::netlink
