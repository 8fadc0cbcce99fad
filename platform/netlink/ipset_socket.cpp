#include "platform/netlink/ipset_socket.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/base/text.h"
#include "platform/netaddr/netaddr.h"
#include "platform/netlink/ipset_request.h"

namespace moatline::netlink {

namespace {

class CategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "netlink"; }
  std::string message(int e) const override {
    switch (static_cast<Errc>(e)) {
      case Errc::kBadSetName:
        return "bad IP set name";
    }
    return "unknown netlink error";
  }
};

// The kernel: port id 0, no groups. Binding to it lets the kernel choose our
// port id; sending to it reaches the kernel.
sockaddr_nl kernelAddress() {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pad = 0;
  a.nl_pid = 0;
  a.nl_groups = 0;
  return a;
}

}  // namespace

const std::error_category& Category() {
  static const CategoryImpl category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

SequenceCounter& ProcessSequence() {
  static SequenceCounter* counter = new SequenceCounter;
  return *counter;
}

IpSetSocket::IpSetSocket(IpSetSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), seq_(other.seq_) {}

IpSetSocket& IpSetSocket::operator=(IpSetSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    seq_ = other.seq_;
  }
  return *this;
}

IpSetSocket::~IpSetSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<IpSetSocket> IpSetSocket::Open(SequenceCounter& seq) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
  if (fd < 0) return Error::FromErrno(errno);
  sockaddr_nl local = kernelAddress();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno(err);
  }
  return IpSetSocket(fd, &seq);
}

Status IpSetSocket::Add(std::string_view setName, std::string_view entryText) {
  if (!ValidSetName(setName)) return Error("IP set name " + Quote(setName), Errc::kBadSetName);
  Result<netaddr::AddrOrPrefix> entry = netaddr::ParseAddrOrPrefix(entryText);
  if (!entry.ok()) return entry.error();

  AddRequest req = BuildAddRequest(seq_->Next(), setName, *entry);
  static const sockaddr_nl kernel = kernelAddress();
  ssize_t n = ::sendto(fd_, req.buf.data(), req.size, 0, reinterpret_cast<const sockaddr*>(&kernel),
                       sizeof kernel);
  if (n < 0) return Error::FromErrno(errno);
  return {};
}

}  // namespace moatline::netlink
