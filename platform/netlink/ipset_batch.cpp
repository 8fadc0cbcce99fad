#include "platform/netlink/ipset_batch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/netlink/ipset_query.h"
#include "platform/netlink/ipset_request.h"

namespace moatline::netlink {

namespace {

void patch16(std::vector<uint8_t>& buf, size_t at, uint16_t v) { std::memcpy(&buf[at], &v, 2); }
void patch32(std::vector<uint8_t>& buf, size_t at, uint32_t v) { std::memcpy(&buf[at], &v, 4); }

// Where the DATA attribute of the request at `msg` starts.
size_t dataAttr(const std::vector<uint8_t>& buf, size_t msg, size_t end) {
  size_t off = msg + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(uint32_t));  // nfgenmsg
  while (off + NLA_HDRLEN <= end) {
    nlattr h;
    std::memcpy(&h, &buf[off], sizeof h);
    if ((h.nla_type & NLA_TYPE_MASK) == IPSET_ATTR_DATA) return off;
    off += NLA_ALIGN(h.nla_len);
  }
  return end;
}

}  // namespace

void AppendAckedAdd(std::vector<uint8_t>& out, uint32_t seq, std::string_view setName,
                    const netaddr::AddrOrPrefix& entry, std::optional<uint32_t> timeout) {
  AddRequest req = BuildAddRequest(seq, setName, entry);
  size_t msg = out.size();
  out.insert(out.end(), req.buf.begin(), req.buf.begin() + req.size);
  patch16(out, msg + offsetof(nlmsghdr, nlmsg_flags), NLM_F_REQUEST | NLM_F_ACK);
  if (timeout) {
    // DATA is the request's last attribute: the time-out goes at its end.
    size_t data = dataAttr(out, msg, out.size());
    nlattr h{NLA_HDRLEN + 4, IPSET_ATTR_TIMEOUT | NLA_F_NET_BYTEORDER};
    uint32_t be = htonl(*timeout);
    const auto* hb = reinterpret_cast<const uint8_t*>(&h);
    const auto* vb = reinterpret_cast<const uint8_t*>(&be);
    out.insert(out.end(), hb, hb + sizeof h);
    out.insert(out.end(), vb, vb + sizeof be);
    uint16_t dataLen;
    std::memcpy(&dataLen, &out[data], 2);
    patch16(out, data, static_cast<uint16_t>(dataLen + NLA_HDRLEN + 4));
  }
  patch32(out, msg, static_cast<uint32_t>(out.size() - msg));
}

IpSetBatchSocket::IpSetBatchSocket(IpSetBatchSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), nextSeq_(other.nextSeq_) {}

IpSetBatchSocket::~IpSetBatchSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<IpSetBatchSocket> IpSetBatchSocket::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return Error::FromErrno(errno);
  IpSetBatchSocket s(fd);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Error::FromErrno(errno);
  }
  int one = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  // Each answer is a buffer of its own in the kernel's accounting (about a
  // kilobyte): room for a whole batch's, or the kernel drops answers.
  int size = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

Status IpSetBatchSocket::Send(const AddBatch& batch,
                              const std::function<void(size_t, const Error&)>& onRefused) {
  if (batch.Count() == 0) return {};
  nextSeq_ = batch.FirstSeq() + static_cast<uint32_t>(batch.Count());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::span<const uint8_t> bytes = batch.Bytes();
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr mh{};
  mh.msg_name = &kernel;
  mh.msg_namelen = sizeof kernel;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t sent;
  while ((sent = ::sendmsg(fd_, &mh, 0)) < 0 && errno == EINTR) {
  }
  if (sent < 0) return Error::Wrap("send to the kernel", Error::FromErrno(errno));

  std::vector<bool> answered(batch.Count(), false);
  size_t pending = batch.Count();
  std::vector<uint8_t> buf(64 * 1024);
  while (pending > 0) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        return Error("no answer from the kernel", std::make_error_code(std::errc::timed_out));
      }
      // ENOBUFS: answers were dropped; which adds took effect is unknown.
      return Error::Wrap("read the kernel's answers", Error::FromErrno(errno));
    }
    size_t off = 0;
    while (off + NLMSG_HDRLEN <= static_cast<size_t>(n)) {
      nlmsghdr h;
      std::memcpy(&h, buf.data() + off, sizeof h);
      if (h.nlmsg_len < NLMSG_HDRLEN || off + h.nlmsg_len > static_cast<size_t>(n)) break;
      uint32_t index = h.nlmsg_seq - batch.FirstSeq();
      if (h.nlmsg_type == NLMSG_ERROR && index < batch.Count() && !answered[index] &&
          h.nlmsg_len >= NLMSG_HDRLEN + sizeof(int)) {
        answered[index] = true;
        --pending;
        int err;
        std::memcpy(&err, buf.data() + off + NLMSG_HDRLEN, sizeof err);
        if (err != 0) {
          std::error_code ec = IpSetErrorCode(-err);
          onRefused(index, Error(ec.message(), ec));
        }
      }
      off += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
  return {};
}

}  // namespace moatline::netlink
