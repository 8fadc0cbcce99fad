#include "cmd/moatlinectl/protect.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "internal/host_protection.h"
#include "platform/base/hostport.h"
#include "platform/base/text.h"
#include "platform/netlink/address_cache.h"

namespace moatline::ctl {

namespace {

// The addresses `host` resolves to for TCP, as the Redis client's lookup
// gives them; none when it does not resolve.
std::vector<netaddr::Addr> resolve(const std::string& host, const std::string& port) {
  std::vector<netaddr::Addr> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      out.push_back(netaddr::Addr::From4(b));
    } else if (a->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
      out.push_back(netaddr::Addr::From16(b));
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

Result<fleet::ProtectedNetworks> HostProtections(const Settings& settings) {
  auto fixed = fleet::FixedProtections(settings.neverBlock);
  if (!fixed.ok()) return fixed.error();
  auto interfaces = netlink::AddressCache::Open();
  if (!interfaces.ok()) return Error::Wrap("interface addresses", interfaces.error());
  fleet::HostProtection protection(std::move(fixed.value()), std::move(interfaces.value()));
  const std::string& address = settings.options.address;
  protection.NoteRedisEndpoint(address);
  if (auto hp = SplitHostPort(address); hp && !address.starts_with("/")) {
    protection.NoteRedisAddresses(resolve(hp->host, hp->port), "Redis server " + address);
  }
  return protection.Snapshot();
}

CheckResult CheckProtections(const Settings& settings) {
  auto list = HostProtections(settings);
  if (!list.ok()) {
    return {"protected", Verdict::kFail, list.error().Message(),
            "correct MOATLINE_NEVER_BLOCK in " + settings.source +
                " (addresses or CIDR prefixes, separated by commas or blanks)"};
  }
  CheckResult r{"protected", Verdict::kPass,
                Sprintf("%zu network(s) this host never blocks", list->All().size()), ""};
  for (const fleet::Protection& p : list->All()) r.notes.push_back({p.net.Text(), p.why});
  return r;
}

}  // namespace moatline::ctl
