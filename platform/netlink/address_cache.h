#pragma once

// This host's interface addresses as the kernel announces them over
// rtnetlink: one dump at the start, then the RTM_NEWADDR / RTM_DELADDR
// events of the IPv4 and IPv6 address groups, read without blocking when the
// owner asks. The message parser is pure (bytes in, events out); the socket
// around it is thin.
//
//   nlmsghdr  len | type RTM_NEWADDR (20) or RTM_DELADDR (21) | flags | seq | pid
//   ifaddrmsg family | prefixlen | flags | scope | ifindex
//   rtattrs   IFA_ADDRESS, IFA_LOCAL (the local side of a point-to-point
//             address, IFA_ADDRESS being the peer's), IFA_LABEL, ...

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/netaddr/netaddr.h"

namespace moatline::netlink {

// One address of an interface.
struct InterfaceAddress {
  uint32_t ifindex = 0;
  netaddr::Addr addr;     // IFA_LOCAL when present, else IFA_ADDRESS
  uint8_t prefixLen = 0;  // of the interface's network
  std::string label;      // IFA_LABEL (IPv4 only), else empty

  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

struct AddressEvent {
  bool added = true;  // RTM_NEWADDR; false for RTM_DELADDR
  InterfaceAddress address;
};

// RTM_GETADDR with NLM_F_REQUEST | NLM_F_DUMP for every family.
std::vector<uint8_t> BuildAddressDump(uint32_t seq);

// What one datagram of rtnetlink messages held: address events in order
// (from a dump or announced), whether the dump numbered `seq` ended in it
// (NLMSG_DONE), and the error the kernel answered to that dump. Messages
// of other types, other families than IPv4 and IPv6, and truncated ones are
// skipped.
struct AddressMessages {
  std::vector<AddressEvent> events;
  bool dumpDone = false;
  int dumpError = 0;  // positive errno
};
AddressMessages ParseAddressMessages(std::span<const uint8_t> datagram, uint32_t seq);

// Applies one event to `list`: an added address replaces an equal one
// (same interface and address) or is appended; a removed one is erased.
void ApplyAddressEvent(std::vector<InterfaceAddress>& list, const AddressEvent& event);

// The cache: a NETLINK_ROUTE socket of the calling thread's network
// namespace that belongs to the address groups. Move-only; not thread-safe
// (one owner reads and refreshes it).
class AddressCache {
 public:
  AddressCache(AddressCache&& other) noexcept;
  AddressCache& operator=(AddressCache&& other) noexcept;
  ~AddressCache();

  // Opens the socket, joins the groups, then dumps the addresses (waiting at
  // most a second for the dump). Fails with the system call's error.
  static Result<AddressCache> Open();

  // Applies every event the kernel has queued since the last call, without
  // waiting. When the kernel dropped events (its queue overflowed) the
  // addresses are dumped afresh. On failure the previous list stays.
  Status Refresh();

  // The addresses as of the last Refresh (or Open).
  std::span<const InterfaceAddress> Addresses() const { return list_; }

 private:
  explicit AddressCache(int fd) : fd_(fd) {}
  Status dump();

  int fd_ = -1;
  uint32_t seq_ = 0;
  std::vector<InterfaceAddress> list_;
};

}  // namespace moatline::netlink
