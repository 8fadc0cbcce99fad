#include "cmd/firewall/blocker.h"

#include <string>

#include "internal/fleet.h"
#include "platform/log/log.h"

namespace moatline::firewall {

netlink::IpSetSocket& ipSet() {
  // Never destroyed: the subscriber task may still be sending while the
  // process ends.
  static auto* handle = new netlink::IpSetSocket;
  return *handle;
}

Status openIpSetInterface() {
  Result<netlink::IpSetSocket> opened = netlink::IpSetSocket::Open();
  ipSet() = opened.ok() ? std::move(opened.value()) : netlink::IpSetSocket();
  if (!opened.ok()) return opened.error();
  return {};
}

namespace {
// Never destroyed, like the IP-set handle.
fleet::HostProtection* processProtection = nullptr;
}  // namespace

fleet::HostProtection* hostProtection() { return processProtection; }

void setHostProtection(std::unique_ptr<fleet::HostProtection> protection) {
  processProtection = protection.release();
}

void blockAddress(std::string_view ipAddress) {
  blockAddress(ipSet(), hostProtection(), ipAddress);
}

asio::awaitable<void> blockAddressTask(std::string ipAddress) {
  blockAddress(ipSet(), hostProtection(), ipAddress);
  co_return;
}

namespace {

// The add, unless the entry overlaps a protected network. An entry that
// does not parse is left to the add, which refuses it.
Status protectedAdd(netlink::IpSetSocket& socket, fleet::HostProtection* protection,
                    std::string_view ipAddress) {
  fleet::WireEntry wire = fleet::WireEntryOf(ipAddress);
  if (protection != nullptr) {
    if (auto entry = fleet::EntryOf(ipAddress); entry.ok()) {
      if (auto hit = protection->Check(fleet::CoverOf(*entry))) {
        return Error("overlaps " + hit->net.Text() + ", " + hit->why);
      }
    }
  }
  return socket.Add(wire.set, wire.text);
}

}  // namespace

void blockAddress(netlink::IpSetSocket& socket, fleet::HostProtection* protection,
                  std::string_view ipAddress) {
  Status added = protectedAdd(socket, protection, ipAddress);
  // The payload is appended, never used as a format: it may hold "%" and NUL
  // bytes, which printf's %s would cut short.
  std::string line;
  if (added.ok()) {
    line.append(ipAddress).append(" was blocked");
  } else {
    line.append("Unable to block ").append(ipAddress);
  }
  log::Process().Print(line);
}

}  // namespace moatline::firewall
