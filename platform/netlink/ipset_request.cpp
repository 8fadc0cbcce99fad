#include "platform/netlink/ipset_request.h"

#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cassert>
#include <cstring>

namespace moatline::netlink {

namespace {

static_assert(kMaxSetNameLen == IPSET_MAXNAMELEN - 1);

// Appends netlink attributes to a caller's buffer that is known to be large
// enough (the request's size is bounded by its fixed shape).
class Writer {
 public:
  explicit Writer(uint8_t* buf) : buf_(buf) {}

  size_t Size() const { return off_; }

  template <class T>
  void Put(const T& value) {
    std::memcpy(buf_ + off_, &value, sizeof value);
    off_ += sizeof value;
  }

  // A leaf attribute: header, payload, zero fill to 4 bytes.
  void Attr(uint16_t type, const void* data, size_t len) {
    nlattr h{static_cast<uint16_t>(NLA_HDRLEN + len), type};
    Put(h);
    std::memcpy(buf_ + off_, data, len);
    off_ += len;
    pad();
  }

  // A nested attribute: returns where its header sits, for End().
  size_t Begin(uint16_t type) {
    size_t at = off_;
    nlattr h{0, static_cast<uint16_t>(type | NLA_F_NESTED)};
    Put(h);
    return at;
  }

  // Sets the nested attribute's length to cover its children and their fill.
  void End(size_t at) {
    uint16_t len = static_cast<uint16_t>(off_ - at);
    std::memcpy(buf_ + at + offsetof(nlattr, nla_len), &len, sizeof len);
  }

 private:
  void pad() {
    while (off_ % NLA_ALIGNTO != 0) buf_[off_++] = 0;
  }

  uint8_t* buf_;
  size_t off_ = 0;
};

}  // namespace

bool ValidSetName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxSetNameLen &&
         name.find('\0') == std::string_view::npos;
}

AddRequest BuildAddRequest(uint32_t seq, std::string_view setName,
                           const netaddr::AddrOrPrefix& entry) {
  assert(ValidSetName(setName));
  assert(entry.addr.Is4() || entry.addr.Is6());

  AddRequest req;
  Writer w(req.buf.data());

  nlmsghdr h{};
  h.nlmsg_type = (NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_ADD;
  h.nlmsg_flags = NLM_F_REQUEST;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = 0;
  w.Put(h);  // length set below

  nfgenmsg g{};
  // AF_INET for both families: the kernel takes the family from the set.
  g.nfgen_family = AF_INET;
  g.version = NFNETLINK_V0;
  g.res_id = 0;
  w.Put(g);

  w.Attr(IPSET_ATTR_PROTOCOL, &kIpSetProtocol, 1);

  char name[kMaxSetNameLen + 1] = {};
  std::memcpy(name, setName.data(), setName.size());
  w.Attr(IPSET_ATTR_SETNAME, name, setName.size() + 1);

  size_t data = w.Begin(IPSET_ATTR_DATA);
  size_t ip = w.Begin(IPSET_ATTR_IP);
  uint16_t addrType = entry.addr.Is4() ? IPSET_ATTR_IPADDR_IPV4 : IPSET_ATTR_IPADDR_IPV6;
  w.Attr(addrType | NLA_F_NET_BYTEORDER, entry.addr.Bytes().data(), entry.addr.Size());
  w.End(ip);
  if (entry.prefixLen) {
    uint8_t cidr = *entry.prefixLen;
    w.Attr(IPSET_ATTR_CIDR, &cidr, 1);
  }
  uint32_t lineno = 0;
  w.Attr(IPSET_ATTR_LINENO | NLA_F_NET_BYTEORDER, &lineno, sizeof lineno);
  w.End(data);

  req.size = w.Size();
  uint32_t len = static_cast<uint32_t>(req.size);
  std::memcpy(req.buf.data() + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
  return req;
}

}  // namespace moatline::netlink
