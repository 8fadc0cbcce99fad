#pragma once

// What this host's blocker refuses to block: every entry that overlaps
// loopback, the unspecified address, an address of this host's interfaces
// as they are at the moment of the add, an address the Redis client's
// lookups returned, or a network of MOATLINE_NEVER_BLOCK (see the protected
// networks in internal/fleet.h). With the drop rules in place, such a block
// would cut the host off from itself or from Redis, and with Redis from
// every later block and the way back.
//
// The interface addresses come from a cache that rtnetlink events keep
// current (platform/netlink/address_cache.h); it is read without waiting
// before each check, the only system call a check makes. The daemon's
// blocker and `moatlinectl doctor` use the same rules through this class.

#include <asio/ip/address.hpp>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fleet.h"
#include "platform/base/error.h"
#include "platform/netaddr/netaddr.h"
#include "platform/netlink/address_cache.h"

namespace moatline::fleet {

// The settings variable of the networks a host never blocks.
inline constexpr const char* kNeverBlockVariable = "MOATLINE_NEVER_BLOCK";

// Loopback, the unspecified address and the networks of `neverBlock` (the
// text of MOATLINE_NEVER_BLOCK). Fails with "invalid MOATLINE_NEVER_BLOCK
// value %q: %w" when the text holds an entry that is no address or prefix.
Result<ProtectedNetworks> FixedProtections(std::string_view neverBlock);

// The same, reading the variable from the environment (unset: empty).
Result<ProtectedNetworks> FixedProtectionsFromEnvironment();

class HostProtection {
 public:
  // `fixed` from FixedProtections; `interfaces` this host's address cache,
  // or none (then only the other protections hold).
  HostProtection(ProtectedNetworks fixed, std::optional<netlink::AddressCache> interfaces);

  // From now on the interface addresses of `interfaces` are protected too.
  // Not thread-safe: called before the first Check.
  void AttachInterfaces(netlink::AddressCache interfaces);

  // Adds the addresses a lookup of the Redis endpoint returned; they stay
  // protected for the life of the process. Thread-safe: the Redis client
  // calls it from its own thread.
  void NoteRedisAddresses(std::span<const netaddr::Addr> addrs, std::string_view why);
  void NoteRedisAddresses(std::span<const asio::ip::address> addrs, std::string_view why);
  // Adds the host of a Redis address ("host:port") when it is an address
  // literal, which the client dials without a lookup, as "Redis server
  // <address>". A name or a Unix socket path adds nothing. Thread-safe.
  void NoteRedisEndpoint(std::string_view address);

  // Brings the interface addresses up to date (without waiting), then
  // returns the first protection that `net` overlaps, or none; an
  // interface address is named by its label or as "interface N". Only one
  // thread at a time may call it (the subscriber task).
  std::optional<Protection> Check(const Member& net);

  // Everything protected now, interface addresses included ("this host's
  // address (IFNAME)"). Same thread rule as Check.
  ProtectedNetworks Snapshot();

 private:
  void refreshInterfaces();

  ProtectedNetworks fixed_;
  std::optional<netlink::AddressCache> interfaces_;
  std::mutex redisMu_;
  ProtectedNetworks redis_;  // guarded by redisMu_
};

// "this host's address (NAME)": the address's label, else (when
// `lookUpName`) the interface's name as the kernel gives it now, else
// "interface N".
std::string InterfaceWhy(const netlink::InterfaceAddress& a, bool lookUpName);

}  // namespace moatline::fleet
