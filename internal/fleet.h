#pragma once

// The fleet's rules: the channel every host listens on, the two kernel sets
// and how they are made, and what a block payload becomes in them. The
// daemon, every moatlinectl command and the fleet's record in Redis take
// these from here. Pure: no sockets, no clock; thread-safe.
//
// A payload travels as published, byte for byte. On each host the blocker
// chooses the set by one rule, a ":" anywhere means IPv6, and sends the entry
// with every bit kept (WireEntryOf). The kernel's hash:net set then holds the
// network of that entry: the member, as `ipset list` prints it (MemberOf).
//
//   payload           wire entry (set, text)             member
//   203.0.113.7       blackhole4 203.0.113.7             203.0.113.7
//   10.1.2.3/8        blackhole4 10.1.2.3/8              10.0.0.0/8
//   2001:db8::1       blackhole6 2001:db8::1/64          2001:db8::/64
//   fe80::1%eth0      blackhole6 fe80::1%eth0/64         fe80::1 (the zone took "/64")
//   192.0.2.1:80      blackhole6 192.0.2.1:80/64         none: does not parse

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/netaddr/netaddr.h"

namespace moatline::fleet {

// The pub/sub channel of block messages.
inline constexpr std::string_view kChannel = "blackhole";
inline constexpr std::string_view kSet4 = "blackhole4";
inline constexpr std::string_view kSet6 = "blackhole6";

// The fleet's record in Redis: sorted sets whose members are set members as
// Member::Text() prints them and whose scores are milliseconds of the Redis
// server's clock; the last word between a block and an unblock wins. Each
// recorder keeps a heartbeat key (prefix + its host name) with a time-out.
inline constexpr std::string_view kBlocksKey = "moatline:blocks";
inline constexpr std::string_view kUnblocksKey = "moatline:unblocks";
inline constexpr std::string_view kRecorderKeyPrefix = "moatline:recorder:";

// The canary's addresses (the upper half of TEST-NET-3, a documentation block
// no client has): each host's canary blocks one of them; the record never
// keeps them.
inline constexpr std::string_view kCanaryNetwork = "203.0.113.128/25";

// How the sets are made when missing: `ipset create NAME hash:net family
// FAMILY maxelem MAXELEM`. An existing set is never changed.
inline constexpr std::string_view kSetType = "hash:net";
inline constexpr uint32_t kDefaultMaxelem = 65536;
struct SetDefinition {
  std::string_view name;
  uint8_t family;               // NFPROTO_IPV4 (2) or NFPROTO_IPV6 (10)
  std::string_view familyName;  // as ipset spells it: "inet", "inet6"
  int bits;                     // address length: 32 or 128
};
inline constexpr std::array<SetDefinition, 2> kSets = {{
    {kSet4, 2, "inet", 32},
    {kSet6, 10, "inet6", 128},
}};
// A family number as ipset spells it ("inet", "inet6"), else in decimal.
std::string FamilyName(uint8_t family);
// The definition of `set`; nullptr for a name that is not one of ours.
const SetDefinition* FindSet(std::string_view set);

// What the blocker hands to the kernel for `payload`, before any parsing:
// the set chosen by the ":" rule and the entry text ("/64" appended for
// blackhole6). Nothing is trimmed or validated.
struct WireEntry {
  std::string_view set;
  std::string text;
};
WireEntry WireEntryOf(std::string_view payload);

// The entry of WireEntryOf parsed as the daemon parses it, every bit kept;
// fails when the blocker refuses the payload ("Unable to block").
struct Entry {
  std::string_view set;
  netaddr::AddrOrPrefix value;
};
Result<Entry> EntryOf(std::string_view payload);

// One member of a set as the kernel keeps it: the network address (host bits
// cleared) and its length.
struct Member {
  std::string_view set;
  netaddr::Addr addr;
  uint8_t prefixLen = 0;

  // As `ipset list` prints it: "203.0.113.7", "10.0.0.0/8", "2001:db8::/64"
  // (no length when it covers one address).
  std::string Text() const;
  friend bool operator==(const Member&, const Member&) = default;
};

// The member that adding `payload` leaves in the set; fails with the reason
// when the blocker refuses the payload or the kernel would refuse its entry
// (a hash:net set takes no prefix length 0).
Result<Member> MemberOf(std::string_view payload);

// A member text as MemberOf(...).Text() prints it, back into a member. Any
// other text (a host part, a length the blocker never makes, "/32", blanks)
// fails with the reason: the fleet's record is shared and may hold anything.
Result<Member> ParseMember(std::string_view text);

// True when `m` lies inside kCanaryNetwork.
bool IsCanary(const Member& m);

// The canary address of the host known by `hostIdentity` (its host name and
// machine id): one of 203.0.113.129 to 203.0.113.254 (never the network's
// first or last address), the same on every run. Hosts of other identities
// mostly get other addresses, so a canary elsewhere does not make this
// host's pass, and each host leaves at most its own one in the fleet's sets;
// with 126 addresses two hosts of a large fleet may share one.
std::string CanaryAddress(std::string_view hostIdentity);

// The member `entry` leaves in its set (host bits cleared; no length means
// the whole address). Fails for a length the kernel refuses (0).
Result<Member> MemberOfEntry(const Entry& entry);

// The network `entry` names, host bits cleared, length 0 included: what an
// add of it would cover if the kernel took it.
Member CoverOf(const Entry& entry);

// ---- Protected networks ----
//
// A host never blocks a network that overlaps one of its protected networks
// (loopback, the unspecified address, its own addresses, its Redis server's
// addresses, MOATLINE_NEVER_BLOCK): with the drop rules in place such a block
// would cut the host off from itself or from Redis, and with Redis every
// later block and the way back. Overlap means the block lies inside the
// protected network, equals it or surrounds it. Families never overlap: an
// IPv4 network and an IPv6 one (IPv4-mapped included) are apart, as the two
// sets are.

// True when the networks share an address: same family, and the first
// min(a.prefixLen, b.prefixLen) bits equal (host bits beyond are ignored).
bool Overlaps(const Member& a, const Member& b);

// One protected network and why it is protected: "loopback", "the
// unspecified address", "this host's address (eth0)", "Redis server
// redis.example:6379", "MOATLINE_NEVER_BLOCK".
struct Protection {
  Member net;
  std::string why;
};

// A host's protected networks, in the order they were added. A value type;
// const use is thread-safe.
class ProtectedNetworks {
 public:
  // Adds `net` (host bits are cleared; `net.set` follows the address's
  // family). An equal network with the same reason is kept once.
  void Add(const Member& net, std::string why);
  // Adds one address as a network of its full length.
  void Add(const netaddr::Addr& addr, std::string why);
  // Adds loopback (127.0.0.0/8, ::1) and the unspecified address (0.0.0.0, ::).
  void AddBase();

  // The first protection that `m` overlaps, or nullptr.
  const Protection* Overlap(const Member& m) const;
  std::span<const Protection> All() const { return list_; }
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<Protection> list_;
};

// The host network of an address (full length).
Member HostMember(const netaddr::Addr& addr);

// MOATLINE_NEVER_BLOCK: addresses and CIDR prefixes ("192.0.2.10",
// "198.51.100.0/24", "2001:db8:10::/48") separated by commas and/or blanks
// (spaces, tabs, line ends); empty pieces are skipped, so an empty text is an
// empty list. Host bits are cleared. Fails on the first entry that is not an
// address or a prefix, or holds a zone, with that entry quoted.
Result<std::vector<Member>> ParseNeverBlock(std::string_view text);

}  // namespace moatline::fleet
