#include "platform/netlink/ipset_query.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/ipset/ip_set_hash.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/base/text.h"
#include "platform/netlink/ipset_socket.h"

namespace moatline::netlink {

namespace {

class IpSetCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "ipset"; }
  std::string message(int e) const override {
    switch (e) {
      case IPSET_ERR_PROTOCOL:
        return "the kernel does not speak this IP-set protocol version";
      case IPSET_ERR_FIND_TYPE:
        return "the set type is not supported by the kernel";
      case IPSET_ERR_MAX_SETS:
        return "the kernel holds the most sets it can";
      case IPSET_ERR_BUSY:
        return "the set is in use by a rule";
      case IPSET_ERR_TYPE_MISMATCH:
        return "the set's type does not fit the request";
      case IPSET_ERR_EXIST:
        return "the element is already in the set, or not in it";
      case IPSET_ERR_INVALID_CIDR:
        return "the prefix length is not valid for the set";
      case IPSET_ERR_INVALID_FAMILY:
        return "the address family does not fit the set";
      case IPSET_ERR_IPADDR_IPV4:
        return "the set expects an IPv4 address";
      case IPSET_ERR_IPADDR_IPV6:
        return "the set expects an IPv6 address";
      case IPSET_ERR_HASH_FULL:
        return "the set is full (maxelem reached)";
      case IPSET_ERR_HASH_ELEM:
        return "the element does not fit the set";
    }
    return "IP-set error " + std::to_string(e);
  }
};

constexpr uint16_t kListType = (NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_LIST;
constexpr uint16_t kTypeType = (NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_TYPE;

// Walks the attributes of `bytes`, calling fn(type without flags, payload).
template <class Fn>
void forEachAttr(std::span<const uint8_t> bytes, Fn&& fn) {
  size_t off = 0;
  while (off + NLA_HDRLEN <= bytes.size()) {
    nlattr h;
    std::memcpy(&h, bytes.data() + off, sizeof h);
    if (h.nla_len < NLA_HDRLEN || off + h.nla_len > bytes.size()) return;
    fn(static_cast<uint16_t>(h.nla_type & NLA_TYPE_MASK),
       bytes.subspan(off + NLA_HDRLEN, h.nla_len - NLA_HDRLEN));
    off += NLA_ALIGN(h.nla_len);
  }
}

std::optional<uint32_t> be32(std::span<const uint8_t> p) {
  if (p.size() < 4) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, p.data(), 4);
  return ntohl(v);
}

std::string cString(std::span<const uint8_t> p) {
  std::string s(reinterpret_cast<const char*>(p.data()), p.size());
  if (size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

void parseCreateData(std::span<const uint8_t> data, SetHeader& h) {
  forEachAttr(data, [&](uint16_t type, std::span<const uint8_t> p) {
    switch (type) {
      case IPSET_ATTR_MAXELEM:
        h.maxelem = be32(p);
        break;
      case IPSET_ATTR_ELEMENTS:
        h.elements = be32(p);
        break;
      case IPSET_ATTR_HASHSIZE:
        h.hashsize = be32(p);
        break;
      case IPSET_ATTR_REFERENCES:
        h.references = be32(p);
        break;
      case IPSET_ATTR_TIMEOUT:
        h.timeout = be32(p);
        break;
      case IPSET_ATTR_MEMSIZE:
        h.memsize = be32(p);
        break;
    }
  });
}

std::optional<SetMember> parseMember(std::span<const uint8_t> data) {
  SetMember m;
  std::optional<uint8_t> cidr;
  forEachAttr(data, [&](uint16_t type, std::span<const uint8_t> p) {
    if (type == IPSET_ATTR_IP) {
      forEachAttr(p, [&](uint16_t t, std::span<const uint8_t> a) {
        if (t == IPSET_ATTR_IPADDR_IPV4 && a.size() == 4) {
          std::array<uint8_t, 4> b;
          std::memcpy(b.data(), a.data(), 4);
          m.addr = netaddr::Addr::From4(b);
        } else if (t == IPSET_ATTR_IPADDR_IPV6 && a.size() == 16) {
          std::array<uint8_t, 16> b;
          std::memcpy(b.data(), a.data(), 16);
          m.addr = netaddr::Addr::From16(b);
        }
      });
    } else if (type == IPSET_ATTR_CIDR && !p.empty()) {
      cidr = p[0];
    } else if (type == IPSET_ATTR_TIMEOUT) {
      m.timeout = be32(p);
    }
  });
  if (m.addr.Size() == 0) return std::nullopt;
  m.cidr = cidr.value_or(static_cast<uint8_t>(m.addr.BitLen()));
  return m;
}

void parseList(std::span<const uint8_t> attrs, const AnswerHandlers& handlers) {
  SetHeader h;
  bool hasHeader = false;
  forEachAttr(attrs, [&](uint16_t type, std::span<const uint8_t> p) {
    switch (type) {
      case IPSET_ATTR_SETNAME:
        h.name = cString(p);
        break;
      case IPSET_ATTR_TYPENAME:
        h.type = cString(p);
        hasHeader = true;
        break;
      case IPSET_ATTR_REVISION:
        if (!p.empty()) h.revision = p[0];
        break;
      case IPSET_ATTR_FAMILY:
        if (!p.empty()) h.family = p[0];
        break;
      case IPSET_ATTR_DATA:
        parseCreateData(p, h);
        break;
      case IPSET_ATTR_ADT:
        // The header comes first in its message; members follow.
        if (hasHeader && handlers.onHeader) {
          handlers.onHeader(h);
          hasHeader = false;
        }
        forEachAttr(p, [&](uint16_t t, std::span<const uint8_t> data) {
          if (t != IPSET_ATTR_DATA || !handlers.onMember) return;
          if (auto m = parseMember(data)) handlers.onMember(*m);
        });
        break;
    }
  });
  if (hasHeader && handlers.onHeader) handlers.onHeader(h);
}

Error answerError(int err) {
  if (err < IPSET_ERR_PRIVATE) return Error::FromErrno(err);
  std::error_code ec = IpSetErrorCode(err);
  return Error(ec.message(), ec);
}

// Appends one leaf attribute to `out`.
void putAttr(std::vector<uint8_t>& out, uint16_t type, const void* data, size_t len) {
  nlattr h{static_cast<uint16_t>(NLA_HDRLEN + len), type};
  const auto* hb = reinterpret_cast<const uint8_t*>(&h);
  out.insert(out.end(), hb, hb + sizeof h);
  const auto* db = static_cast<const uint8_t*>(data);
  out.insert(out.end(), db, db + len);
  out.resize(NLA_ALIGN(out.size()), 0);
}

// The netlink and nfnetlink headers of an IP-set request of `cmd`, with
// IPSET_ATTR_PROTOCOL; finishRequest sets the length.
std::vector<uint8_t> startRequest(uint8_t cmd, uint32_t seq, uint16_t flags) {
  std::vector<uint8_t> out(NLMSG_HDRLEN + sizeof(nfgenmsg), 0);
  nlmsghdr h{};
  h.nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_IPSET << 8) | cmd);
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  std::memcpy(out.data(), &h, sizeof h);
  nfgenmsg g{};
  g.nfgen_family = AF_INET;
  g.version = NFNETLINK_V0;
  std::memcpy(out.data() + NLMSG_HDRLEN, &g, sizeof g);
  uint8_t protocol = kIpSetProtocol;
  putAttr(out, IPSET_ATTR_PROTOCOL, &protocol, 1);
  return out;
}

std::vector<uint8_t> finishRequest(std::vector<uint8_t> out) {
  uint32_t len = static_cast<uint32_t>(out.size());
  std::memcpy(out.data() + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
  return out;
}

void putString(std::vector<uint8_t>& out, uint16_t type, std::string_view text) {
  std::string s(text);
  putAttr(out, type, s.c_str(), s.size() + 1);
}

Status checkSetName(std::string_view setName) {
  if (!ValidSetName(setName)) return Error("IP set name " + Quote(setName), Errc::kBadSetName);
  return {};
}

}  // namespace

const std::error_category& IpSetErrorCategory() {
  static const IpSetCategoryImpl category;
  return category;
}

std::error_code IpSetErrorCode(int err) {
  if (err < IPSET_ERR_PRIVATE) return {err, std::system_category()};
  return {err, IpSetErrorCategory()};
}

bool IsExistError(std::error_code ec) {
  return ec == std::error_code(IPSET_ERR_EXIST, IpSetErrorCategory());
}

bool IsSetFullError(std::error_code ec) {
  return ec == std::error_code(IPSET_ERR_HASH_FULL, IpSetErrorCategory());
}

bool IsNoSuchTypeError(std::error_code ec) {
  return ec == std::error_code(IPSET_ERR_FIND_TYPE, IpSetErrorCategory());
}

AddRequest BuildElementRequest(uint8_t cmd, uint32_t seq, std::string_view setName,
                               const netaddr::AddrOrPrefix& entry) {
  // The element attributes are those of an add; only the header differs.
  AddRequest req = BuildAddRequest(seq, setName, entry);
  nlmsghdr h;
  std::memcpy(&h, req.buf.data(), sizeof h);
  h.nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_IPSET << 8) | cmd);
  // NLM_F_EXCL: an add of a present element and a delete of an absent one
  // are answered with IPSET_ERR_EXIST instead of success.
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL;
  std::memcpy(req.buf.data(), &h, sizeof h);
  return req;
}

std::vector<uint8_t> BuildListRequest(uint32_t seq, std::string_view setName, bool headerOnly) {
  std::vector<uint8_t> out = startRequest(IPSET_CMD_LIST, seq, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  putString(out, IPSET_ATTR_SETNAME, setName);
  if (headerOnly) {
    uint32_t flags = htonl(IPSET_FLAG_LIST_HEADER);
    putAttr(out, IPSET_ATTR_FLAGS | NLA_F_NET_BYTEORDER, &flags, sizeof flags);
  }
  return finishRequest(std::move(out));
}

std::vector<uint8_t> BuildTypeRequest(uint32_t seq, std::string_view type, uint8_t family) {
  std::vector<uint8_t> out = startRequest(IPSET_CMD_TYPE, seq, NLM_F_REQUEST | NLM_F_ACK);
  putString(out, IPSET_ATTR_TYPENAME, type);
  putAttr(out, IPSET_ATTR_FAMILY, &family, 1);
  return finishRequest(std::move(out));
}

std::vector<uint8_t> BuildCreateRequest(uint32_t seq, const SetSpec& spec) {
  std::vector<uint8_t> out =
      startRequest(IPSET_CMD_CREATE, seq, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL);
  putString(out, IPSET_ATTR_SETNAME, spec.name);
  putString(out, IPSET_ATTR_TYPENAME, spec.type);
  putAttr(out, IPSET_ATTR_REVISION, &spec.revision, 1);
  putAttr(out, IPSET_ATTR_FAMILY, &spec.family, 1);
  // IPSET_ATTR_DATA, nested, holding the maxelem (network order).
  size_t data = out.size();
  putAttr(out, IPSET_ATTR_DATA | NLA_F_NESTED, nullptr, 0);
  uint32_t maxelem = htonl(spec.maxelem);
  putAttr(out, IPSET_ATTR_MAXELEM | NLA_F_NET_BYTEORDER, &maxelem, sizeof maxelem);
  uint16_t dataLen = static_cast<uint16_t>(out.size() - data);
  std::memcpy(out.data() + data + offsetof(nlattr, nla_len), &dataLen, sizeof dataLen);
  return finishRequest(std::move(out));
}

std::string SetMember::Text() const {
  if (cidr >= addr.BitLen()) return netaddr::Format(addr);
  return netaddr::Format(netaddr::AddrOrPrefix{addr, cidr});
}

Result<bool> ParseAnswers(std::span<const uint8_t> datagram, uint32_t seq,
                          const AnswerHandlers& handlers) {
  size_t off = 0;
  while (off + NLMSG_HDRLEN <= datagram.size()) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data() + off, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || off + h.nlmsg_len > datagram.size()) {
      return Error("truncated netlink answer", std::make_error_code(std::errc::bad_message));
    }
    std::span<const uint8_t> payload =
        datagram.subspan(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (h.nlmsg_seq != seq) continue;

    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e;
      if (payload.size() < sizeof e.error) {
        return Error("truncated netlink answer", std::make_error_code(std::errc::bad_message));
      }
      std::memcpy(&e.error, payload.data(), sizeof e.error);
      if (e.error == 0) return true;
      return answerError(-e.error);
    }
    if (h.nlmsg_type == NLMSG_DONE) {
      int status = 0;
      if (payload.size() >= sizeof status) std::memcpy(&status, payload.data(), sizeof status);
      if (status < 0) return answerError(-status);
      return true;
    }
    // A type answer carries the type name, family and revision attributes of
    // a list header, without a set name.
    if ((h.nlmsg_type == kListType || h.nlmsg_type == kTypeType) &&
        payload.size() >= sizeof(nfgenmsg)) {
      parseList(payload.subspan(NLMSG_ALIGN(sizeof(nfgenmsg))), handlers);
    }
  }
  return false;
}

IpSetClient::IpSetClient(IpSetClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), seq_(other.seq_) {}

IpSetClient::~IpSetClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<IpSetClient> IpSetClient::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return Error::FromErrno(errno);
  IpSetClient c(fd);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Error::FromErrno(errno);
  }
  // A kernel answer comes at once; the bound only keeps a broken kernel
  // from hanging the tool.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return c;
}

Status IpSetClient::exchange(std::span<const uint8_t> request, uint32_t seq,
                             const AnswerHandlers& handlers) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return Error::Wrap("send to the kernel", Error::FromErrno(errno));
  }
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN)
        return Error("no answer from the kernel", std::make_error_code(std::errc::timed_out));
      return Error::Wrap("read the kernel's answer", Error::FromErrno(errno));
    }
    if (static_cast<size_t>(n) > buf.size()) {
      return Error("kernel answer larger than the buffer",
                   std::make_error_code(std::errc::message_size));
    }
    Result<bool> done = ParseAnswers({buf.data(), static_cast<size_t>(n)}, seq, handlers);
    if (!done.ok()) return done.error();
    if (*done) return {};
  }
}

Result<SetHeader> IpSetClient::Header(std::string_view setName) {
  if (Status name = checkSetName(setName); !name.ok()) return name.error();
  std::optional<SetHeader> header;
  uint32_t seq = ++seq_;
  Status s = exchange(BuildListRequest(seq, setName, true), seq,
                      {[&](const SetHeader& h) { header = h; }, nullptr});
  if (!s.ok()) return s.error();
  if (!header) return Error::FromErrno(ENOENT);
  return *header;
}

Status IpSetClient::List(std::string_view setName, const AnswerHandlers& handlers) {
  if (Status name = checkSetName(setName); !name.ok()) return name.error();
  uint32_t seq = ++seq_;
  return exchange(BuildListRequest(seq, setName, false), seq, handlers);
}

Status IpSetClient::Create(SetSpec spec) {
  if (Status name = checkSetName(spec.name); !name.ok()) return name;
  // ipset(8) makes a set at the newest revision of its type the kernel has.
  std::optional<uint8_t> revision;
  uint32_t seq = ++seq_;
  Status s = exchange(BuildTypeRequest(seq, spec.type, spec.family), seq,
                      {[&](const SetHeader& h) { revision = h.revision; }, nullptr});
  if (!s.ok()) return Error::Wrap("set type " + std::string(spec.type), s.error());
  if (!revision) {
    return Error("no revision of set type " + std::string(spec.type) + " in the kernel's answer",
                 std::make_error_code(std::errc::bad_message));
  }
  spec.revision = *revision;
  seq = ++seq_;
  return exchange(BuildCreateRequest(seq, spec), seq, {});
}

Status IpSetClient::element(uint8_t cmd, std::string_view setName, std::string_view entryText) {
  if (Status name = checkSetName(setName); !name.ok()) return name.error();
  Result<netaddr::AddrOrPrefix> entry = netaddr::ParseAddrOrPrefix(entryText);
  if (!entry.ok()) return entry.error();
  uint32_t seq = ++seq_;
  AddRequest req = BuildElementRequest(cmd, seq, setName, *entry);
  return exchange(req.Bytes(), seq, {});
}

Status IpSetClient::Add(std::string_view setName, std::string_view entryText) {
  return element(IPSET_CMD_ADD, setName, entryText);
}

Status IpSetClient::Del(std::string_view setName, std::string_view entryText) {
  return element(IPSET_CMD_DEL, setName, entryText);
}

Result<bool> IpSetClient::Test(std::string_view setName, std::string_view entryText) {
  Status s = element(IPSET_CMD_TEST, setName, entryText);
  if (s.ok()) return true;
  if (IsExistError(s.error().Code())) return false;
  return s.error();
}

}  // namespace moatline::netlink
