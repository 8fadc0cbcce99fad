#include "platform/netlink/address_cache.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

namespace moatline::netlink {

namespace {

template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::optional<netaddr::Addr> addrOf(uint8_t family, std::span<const uint8_t> payload) {
  if (family == AF_INET && payload.size() == 4) {
    return netaddr::Addr::From4({payload[0], payload[1], payload[2], payload[3]});
  }
  if (family == AF_INET6 && payload.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), payload.data(), 16);
    return netaddr::Addr::From16(b);
  }
  return std::nullopt;
}

// One RTM_NEWADDR / RTM_DELADDR body (after the nlmsghdr).
std::optional<AddressEvent> parseAddress(bool added, std::span<const uint8_t> body) {
  if (body.size() < sizeof(ifaddrmsg)) return std::nullopt;
  ifaddrmsg ifa = load<ifaddrmsg>(body.data());
  if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) return std::nullopt;
  std::optional<netaddr::Addr> address, local;
  std::string label;
  size_t off = NLMSG_ALIGN(sizeof(ifaddrmsg));
  while (off + sizeof(rtattr) <= body.size()) {
    rtattr a = load<rtattr>(body.data() + off);
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > body.size()) break;
    std::span<const uint8_t> payload = body.subspan(off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
    if (a.rta_type == IFA_ADDRESS) {
      address = addrOf(ifa.ifa_family, payload);
    } else if (a.rta_type == IFA_LOCAL) {
      local = addrOf(ifa.ifa_family, payload);
    } else if (a.rta_type == IFA_LABEL) {
      label.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
      label.resize(std::strlen(label.c_str()));
    }
    off += RTA_ALIGN(a.rta_len);
  }
  std::optional<netaddr::Addr> chosen = local ? local : address;
  if (!chosen) return std::nullopt;
  return AddressEvent{added, {ifa.ifa_index, *chosen, ifa.ifa_prefixlen, std::move(label)}};
}

}  // namespace

std::vector<uint8_t> BuildAddressDump(uint32_t seq) {
  struct {
    nlmsghdr h;
    ifaddrmsg ifa;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.h.nlmsg_type = RTM_GETADDR;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.ifa.ifa_family = AF_UNSPEC;
  std::vector<uint8_t> out(req.h.nlmsg_len);
  std::memcpy(out.data(), &req, out.size());
  return out;
}

AddressMessages ParseAddressMessages(std::span<const uint8_t> datagram, uint32_t seq) {
  AddressMessages out;
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= datagram.size()) {
    nlmsghdr h = load<nlmsghdr>(datagram.data() + off);
    if (h.nlmsg_len < sizeof(nlmsghdr) || off + h.nlmsg_len > datagram.size()) break;
    std::span<const uint8_t> body =
        datagram.subspan(off + NLMSG_HDRLEN, h.nlmsg_len - std::min<size_t>(h.nlmsg_len, NLMSG_HDRLEN));
    bool ours = seq != 0 && h.nlmsg_seq == seq;
    if (h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) {
      if (auto e = parseAddress(h.nlmsg_type == RTM_NEWADDR, body)) out.events.push_back(*e);
    } else if (h.nlmsg_type == NLMSG_DONE && ours) {
      out.dumpDone = true;
    } else if (h.nlmsg_type == NLMSG_ERROR && ours && body.size() >= sizeof(int)) {
      int err = load<int>(body.data());
      if (err != 0) {
        out.dumpError = -err;
        out.dumpDone = true;
      }
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return out;
}

void ApplyAddressEvent(std::vector<InterfaceAddress>& list, const AddressEvent& event) {
  const InterfaceAddress& a = event.address;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->ifindex == a.ifindex && it->addr == a.addr) {
      if (event.added) {
        *it = a;
      } else {
        list.erase(it);
      }
      return;
    }
  }
  if (event.added) list.push_back(a);
}

AddressCache::AddressCache(AddressCache&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), seq_(other.seq_), list_(std::move(other.list_)) {}

AddressCache& AddressCache::operator=(AddressCache&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    seq_ = other.seq_;
    list_ = std::move(other.list_);
  }
  return *this;
}

AddressCache::~AddressCache() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AddressCache> AddressCache::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Error::FromErrno(errno);
  AddressCache cache(fd);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Error::FromErrno(errno);
  }
  // Joined before the dump: an address that changes meanwhile is announced
  // after the dump's view of it, and applied after it.
  if (Status s = cache.dump(); !s.ok()) return s.error();
  return cache;
}

Status AddressCache::dump() {
  // Announcements and dump answers are applied onto an empty list in the
  // order the kernel queued them, so the result is the kernel's view when
  // the dump ended, whatever was announced before or during it.
  uint32_t seq = ++seq_ == 0 ? ++seq_ : seq_;
  std::vector<uint8_t> req = BuildAddressDump(seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return Error::FromErrno(errno);
  }
  std::vector<InterfaceAddress> fresh;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) return dump();  // announcements lost while dumping
      if (errno != EAGAIN) return Error::FromErrno(errno);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::FromErrno(ETIMEDOUT);
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    AddressMessages m = ParseAddressMessages({buf.data(), static_cast<size_t>(n)}, seq);
    for (const AddressEvent& e : m.events) ApplyAddressEvent(fresh, e);
    if (m.dumpError != 0) return Error::FromErrno(m.dumpError);
    if (m.dumpDone) break;
  }
  list_ = std::move(fresh);
  return {};
}

Status AddressCache::Refresh() {
  std::array<uint8_t, 16 * 1024> buf;
  std::vector<InterfaceAddress> next = list_;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      if (errno == ENOBUFS) return dump();
      return Error::FromErrno(errno);
    }
    for (const AddressEvent& e : ParseAddressMessages({buf.data(), static_cast<size_t>(n)}, 0).events) {
      ApplyAddressEvent(next, e);
    }
  }
  list_ = std::move(next);
  return {};
}

}  // namespace moatline::netlink
