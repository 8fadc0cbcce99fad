#include "internal/host_protection.h"

#include <net/if.h>

#include <cstdlib>

#include "platform/base/hostport.h"
#include "platform/base/text.h"

namespace moatline::fleet {

Result<ProtectedNetworks> FixedProtections(std::string_view neverBlock) {
  auto nets = ParseNeverBlock(neverBlock);
  if (!nets.ok()) {
    return Error::Wrap(std::string("invalid ") + kNeverBlockVariable + " value " + Quote(neverBlock),
                       nets.error());
  }
  ProtectedNetworks p;
  p.AddBase();
  for (const Member& m : *nets) p.Add(m, kNeverBlockVariable);
  return p;
}

Result<ProtectedNetworks> FixedProtectionsFromEnvironment() {
  const char* v = std::getenv(kNeverBlockVariable);
  return FixedProtections(v == nullptr ? "" : v);
}

std::string InterfaceWhy(const netlink::InterfaceAddress& a, bool lookUpName) {
  std::string name = a.label;
  char buf[IF_NAMESIZE] = {};
  if (name.empty() && lookUpName && ::if_indextoname(a.ifindex, buf) != nullptr) name = buf;
  if (name.empty()) name = "interface " + std::to_string(a.ifindex);
  return "this host's address (" + name + ")";
}

HostProtection::HostProtection(ProtectedNetworks fixed,
                               std::optional<netlink::AddressCache> interfaces)
    : fixed_(std::move(fixed)), interfaces_(std::move(interfaces)) {}

void HostProtection::AttachInterfaces(netlink::AddressCache interfaces) {
  interfaces_.emplace(std::move(interfaces));
}

void HostProtection::NoteRedisEndpoint(std::string_view address) {
  if (address.empty() || address[0] == '/') return;
  auto hp = SplitHostPort(address);
  if (!hp) return;
  auto addr = netaddr::ParseAddr(hp->host);
  if (addr.ok()) NoteRedisAddresses(std::span(&addr.value(), 1), "Redis server " + std::string(address));
}

void HostProtection::NoteRedisAddresses(std::span<const netaddr::Addr> addrs,
                                        std::string_view why) {
  std::lock_guard lock(redisMu_);
  for (const netaddr::Addr& a : addrs) {
    if (a.Size() != 0) redis_.Add(a, std::string(why));
  }
}

void HostProtection::NoteRedisAddresses(std::span<const asio::ip::address> addrs,
                                        std::string_view why) {
  std::vector<netaddr::Addr> converted;
  for (const asio::ip::address& a : addrs) {
    if (a.is_v4()) {
      converted.push_back(netaddr::Addr::From4(a.to_v4().to_bytes()));
    } else {
      converted.push_back(netaddr::Addr::From16(a.to_v6().to_bytes()));
    }
  }
  NoteRedisAddresses(converted, why);
}

void HostProtection::refreshInterfaces() {
  // A failed read keeps the last known addresses: an address the host
  // still has is better protected late than not at all.
  if (interfaces_) (void)interfaces_->Refresh();
}

std::optional<Protection> HostProtection::Check(const Member& net) {
  if (const Protection* p = fixed_.Overlap(net)) return *p;
  refreshInterfaces();
  if (interfaces_) {
    for (const netlink::InterfaceAddress& a : interfaces_->Addresses()) {
      if (Overlaps(HostMember(a.addr), net)) return Protection{HostMember(a.addr), InterfaceWhy(a, false)};
    }
  }
  std::lock_guard lock(redisMu_);
  if (const Protection* p = redis_.Overlap(net)) return *p;
  return std::nullopt;
}

ProtectedNetworks HostProtection::Snapshot() {
  refreshInterfaces();
  ProtectedNetworks all = fixed_;
  if (interfaces_) {
    for (const netlink::InterfaceAddress& a : interfaces_->Addresses()) {
      all.Add(a.addr, InterfaceWhy(a, true));
    }
  }
  std::lock_guard lock(redisMu_);
  for (const Protection& p : redis_.All()) all.Add(p.net, p.why);
  return all;
}

}  // namespace moatline::fleet
