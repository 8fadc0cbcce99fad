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

void blockAddress(std::string_view ipAddress) { blockAddress(ipSet(), ipAddress); }

asio::awaitable<void> blockAddressTask(std::string ipAddress) {
  blockAddress(ipSet(), ipAddress);
  co_return;
}

void blockAddress(netlink::IpSetSocket& socket, std::string_view ipAddress) {
  fleet::WireEntry wire = fleet::WireEntryOf(ipAddress);
  Status added = socket.Add(wire.set, wire.text);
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
