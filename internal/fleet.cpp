#include "internal/fleet.h"

#include <algorithm>
#include <array>

#include "platform/base/text.h"

namespace moatline::fleet {

const SetDefinition* FindSet(std::string_view set) {
  for (const SetDefinition& d : kSets) {
    if (d.name == set) return &d;
  }
  return nullptr;
}

std::string FamilyName(uint8_t family) {
  for (const SetDefinition& d : kSets) {
    if (d.family == family) return std::string(d.familyName);
  }
  return std::to_string(family);
}

WireEntry WireEntryOf(std::string_view payload) {
  if (payload.find(':') != std::string_view::npos) {
    std::string text(payload);
    text += "/64";
    return {kSet6, std::move(text)};
  }
  return {kSet4, std::string(payload)};
}

Result<Entry> EntryOf(std::string_view payload) {
  WireEntry wire = WireEntryOf(payload);
  auto parsed = netaddr::ParseAddrOrPrefix(wire.text);
  if (!parsed.ok()) return parsed.error();
  return Entry{wire.set, *parsed};
}

namespace {

netaddr::Addr masked(const netaddr::Addr& addr, int prefixLen) {
  std::array<uint8_t, 16> bytes{};
  std::span<const uint8_t> in = addr.Bytes();
  for (size_t i = 0; i < in.size(); ++i) {
    int keep = prefixLen - static_cast<int>(i) * 8;
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    bytes[i] = in[i] & mask;
  }
  if (addr.Is4()) return netaddr::Addr::From4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return netaddr::Addr::From16(bytes);
}

}  // namespace

Member CoverOf(const Entry& entry) {
  int len = entry.value.prefixLen.value_or(entry.value.addr.BitLen());
  return Member{entry.set, masked(entry.value.addr, len), static_cast<uint8_t>(len)};
}

Result<Member> MemberOfEntry(const Entry& entry) {
  Member m = CoverOf(entry);
  if (m.prefixLen == 0) return Error("prefix length 0: a hash:net set takes none shorter than 1");
  return m;
}

Result<Member> MemberOf(std::string_view payload) {
  auto entry = EntryOf(payload);
  if (!entry.ok()) return Error::Wrap("not an address the daemon blocks", entry.error());
  return MemberOfEntry(*entry);
}

bool IsCanary(const Member& m) {
  // 203.0.113.128/25
  if (!m.addr.Is4() || m.prefixLen < 25) return false;
  auto b = m.addr.Bytes();
  return b[0] == 203 && b[1] == 0 && b[2] == 113 && b[3] >= 128;
}

std::string CanaryAddress(std::string_view hostIdentity) {
  // FNV-1a, 64 bits: stable across builds and machines.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : hostIdentity) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return "203.0.113." + std::to_string(129 + h % 126);
}

std::string Member::Text() const {
  if (prefixLen >= addr.BitLen()) return netaddr::Format(addr);
  return netaddr::Format(netaddr::AddrOrPrefix{addr, prefixLen});
}

Result<Member> ParseMember(std::string_view text) {
  auto parsed = netaddr::ParseAddrOrPrefix(text);
  if (!parsed.ok()) return Error::Wrap("not a set member", parsed.error());
  // A zone would make the text a payload, not a member.
  if (text.find('%') != std::string_view::npos) return Error("not a set member: holds a zone");
  Entry entry{parsed->addr.Is4() ? kSet4 : kSet6, *parsed};
  auto member = MemberOfEntry(entry);
  if (!member.ok()) return member.error();
  // IPv6 members are the /64 networks the daemon adds, or single addresses
  // (a payload with a zone); anything else no payload ever leaves.
  if (member->set == kSet6 && member->prefixLen != 64 && member->prefixLen != 128) {
    return Error("not a member the daemon makes: an IPv6 network other than a /64");
  }
  std::string canonical = member->Text();
  if (canonical != text) return Error("not a set member as ipset prints it (that is " + canonical + ")");
  return member;
}

bool Overlaps(const Member& a, const Member& b) {
  if (a.addr.Size() != b.addr.Size() || a.addr.Size() == 0) return false;
  int len = std::min(a.prefixLen, b.prefixLen);
  return masked(a.addr, len) == masked(b.addr, len);
}

Member HostMember(const netaddr::Addr& addr) {
  return Member{addr.Is4() ? kSet4 : kSet6, addr, static_cast<uint8_t>(addr.BitLen())};
}

void ProtectedNetworks::Add(const Member& net, std::string why) {
  Member m{net.addr.Is4() ? kSet4 : kSet6, masked(net.addr, net.prefixLen), net.prefixLen};
  for (const Protection& p : list_) {
    if (p.net == m && p.why == why) return;
  }
  list_.push_back({m, std::move(why)});
}

void ProtectedNetworks::Add(const netaddr::Addr& addr, std::string why) {
  Add(HostMember(addr), std::move(why));
}

void ProtectedNetworks::AddBase() {
  Add(Member{kSet4, netaddr::Addr::From4({127, 0, 0, 0}), 8}, "loopback");
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  Add(netaddr::Addr::From16(one), "loopback");
  Add(netaddr::Addr::From4({0, 0, 0, 0}), "the unspecified address");
  Add(netaddr::Addr::From16({}), "the unspecified address");
}

const Protection* ProtectedNetworks::Overlap(const Member& m) const {
  for (const Protection& p : list_) {
    if (Overlaps(p.net, m)) return &p;
  }
  return nullptr;
}

Result<std::vector<Member>> ParseNeverBlock(std::string_view text) {
  std::vector<Member> out;
  auto separator = [](char c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  size_t i = 0;
  while (i < text.size()) {
    if (separator(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    std::string_view piece = text.substr(i, end - i);
    i = end;
    if (piece.find('%') != std::string_view::npos) {
      return Error("zone in " + Quote(piece) + ": a network has none");
    }
    // The parser's error names the piece ("invalid IP address \"...\"").
    auto parsed = netaddr::ParseAddrOrPrefix(piece);
    if (!parsed.ok()) return parsed.error();
    Entry entry{parsed->addr.Is4() ? kSet4 : kSet6, *parsed};
    out.push_back(CoverOf(entry));
  }
  return out;
}

}  // namespace moatline::fleet
