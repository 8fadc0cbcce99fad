#pragma once

// Reading and editing kernel IP sets for the operator's tools: a set's header
// (type, family, maxelem, fill), its members as a stream, and element
// requests whose answer is awaited (add, delete, test).
//
// Unlike IpSetSocket, which only sends add requests and never reads, every
// request here asks for the kernel's answer (NLM_F_ACK) and waits for it, so
// a missing set, a full set or a lack of privilege comes back as an error.
//
// The request builders and the answer parser are pure (bytes in, values out);
// IpSetClient is the socket around them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/error.h"
#include "platform/netaddr/netaddr.h"
#include "platform/netlink/ipset_request.h"

namespace moatline::netlink {

// The kernel's IP-set error numbers (above the errno range) as error codes:
// message() names the condition ("the set is full"). Plain errno values of
// an answer (ENOENT for a missing set, EPERM) use std::system_category.
const std::error_category& IpSetErrorCategory();
// The error an answer carries: `err` is the kernel's positive error number.
std::error_code IpSetErrorCode(int err);
// True when `ec` is the kernel's "element already added" / "element is
// missing" answer (one number for both).
bool IsExistError(std::error_code ec);
// True when `ec` says the hash set holds maxelem entries already.
bool IsSetFullError(std::error_code ec);
// True when `ec` says the kernel has no such set type for the family.
bool IsNoSuchTypeError(std::error_code ec);

// An element request (IPSET_CMD_ADD, IPSET_CMD_DEL or IPSET_CMD_TEST) for
// `entry` in `setName` that asks for an acknowledgement: the add request's
// attributes, with the message type of `cmd` and NLM_F_REQUEST | NLM_F_ACK |
// NLM_F_EXCL (so that adding a present element or deleting an absent one is
// an error, IPSET_ERR_EXIST, rather than a silent success).
// REQUIRES: ValidSetName(setName); cmd is one of the three.
AddRequest BuildElementRequest(uint8_t cmd, uint32_t seq, std::string_view setName,
                               const netaddr::AddrOrPrefix& entry);

// A dump (IPSET_CMD_LIST, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP) of the set
// `setName`: with `headerOnly` the kernel sends the header alone
// (IPSET_FLAG_LIST_HEADER), otherwise the header and then every member.
// REQUIRES: ValidSetName(setName).
std::vector<uint8_t> BuildListRequest(uint32_t seq, std::string_view setName, bool headerOnly);

// What the kernel tells of a set.
struct SetHeader {
  std::string name;
  std::string type;    // "hash:net", "hash:ip", ...
  uint8_t family = 0;  // NFPROTO_IPV4 (2) or NFPROTO_IPV6 (10)
  uint8_t revision = 0;
  std::optional<uint32_t> maxelem;
  std::optional<uint32_t> elements;  // entries now (kernels since 4.19 tell)
  std::optional<uint32_t> hashsize;
  std::optional<uint32_t> references;  // rules and sets that refer to the set
  std::optional<uint32_t> timeout;     // default timeout, when the set has one
  std::optional<uint32_t> memsize;     // kernel memory the set takes, in bytes
};

// One member of a set: an address and its prefix length.
struct SetMember {
  netaddr::Addr addr;
  uint8_t cidr = 0;                 // the address's full length when the kernel sent none
  std::optional<uint32_t> timeout;  // seconds left, in a set with timeouts

  // "192.0.2.7", "10.0.0.0/8", "2001:db8::/64": the length only when it is
  // shorter than the address.
  std::string Text() const;
};

struct AnswerHandlers {
  std::function<void(const SetHeader&)> onHeader;
  std::function<void(const SetMember&)> onMember;
};

// A type query (IPSET_CMD_TYPE, NLM_F_REQUEST | NLM_F_ACK): the kernel
// answers with the revisions of set type `type` (e.g. "hash:net") it has for
// `family` (NFPROTO_IPV4 or NFPROTO_IPV6), or IPSET_ERR_FIND_TYPE. The
// answer reaches AnswerHandlers::onHeader as a header without a name whose
// revision is the newest the kernel has.
std::vector<uint8_t> BuildTypeRequest(uint32_t seq, std::string_view type, uint8_t family);

// What a set is made with; everything else is the kernel's default.
struct SetSpec {
  std::string_view name;
  std::string_view type;  // "hash:net"
  uint8_t family = 0;     // NFPROTO_IPV4 (2) or NFPROTO_IPV6 (10)
  uint8_t revision = 0;   // of the type (see BuildTypeRequest)
  uint32_t maxelem = 0;
};

// A create request (IPSET_CMD_CREATE, NLM_F_REQUEST | NLM_F_ACK |
// NLM_F_EXCL) for the set `spec`. With NLM_F_EXCL an existing set of that
// name is answered with EEXIST and left as it is, whatever its type or size
// (without it, one of the same definition would be a success).
// REQUIRES: ValidSetName(spec.name).
std::vector<uint8_t> BuildCreateRequest(uint32_t seq, const SetSpec& spec);

// Parses one datagram of kernel answers to the request numbered `seq`:
// IP-set list messages go to the handlers, an acknowledgement or the end of
// a dump completes the answer, an error answer is returned as an Error
// (ErrnoText for errno values, IpSetErrorCategory for the kernel's own).
// Messages of other sequence numbers are skipped. Returns true when the
// answer is complete, false when more datagrams follow.
Result<bool> ParseAnswers(std::span<const uint8_t> datagram, uint32_t seq,
                          const AnswerHandlers& handlers);

// A NETLINK_NETFILTER socket of the calling thread's network namespace that
// sends one request at a time and reads its answer, each receive bounded by
// a time-out. Move-only; not thread-safe.
class IpSetClient {
 public:
  IpSetClient(IpSetClient&& other) noexcept;
  IpSetClient& operator=(IpSetClient&&) = delete;
  ~IpSetClient();

  static Result<IpSetClient> Open();

  // The header of `setName`; ENOENT ("no such file or directory") when the
  // set does not exist.
  Result<SetHeader> Header(std::string_view setName);
  // Streams the header, then each member, to the handlers as the kernel's
  // datagrams arrive: the set is never held whole.
  Status List(std::string_view setName, const AnswerHandlers& handlers);
  // Creates the set `spec` at the newest revision of its type that the
  // kernel has (spec.revision is ignored); EEXIST ("file exists") when a set
  // of that name exists (it is left unchanged).
  Status Create(SetSpec spec);
  // Element requests for `entryText` (see netaddr::ParseAddrOrPrefix).
  Status Add(std::string_view setName, std::string_view entryText);
  Status Del(std::string_view setName, std::string_view entryText);
  // True when the set matches the entry; false when it does not.
  Result<bool> Test(std::string_view setName, std::string_view entryText);

 private:
  explicit IpSetClient(int fd) : fd_(fd) {}
  Status exchange(std::span<const uint8_t> request, uint32_t seq, const AnswerHandlers& handlers);
  Status element(uint8_t cmd, std::string_view setName, std::string_view entryText);

  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace moatline::netlink
