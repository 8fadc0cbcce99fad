#pragma once

// Whether the packet filter drops the members of a set, judged from the
// rule set as iptables-save / ip6tables-save print it (either back-end, nft
// or legacy), with or without counters (-c). Pure; thread-safe.
//
// Traffic to this host meets, in this order, raw PREROUTING, mangle
// PREROUTING, mangle INPUT and filter INPUT. A rule that drops the set's
// members is one with "-m set --match-set SET src" (not negated) and the
// target DROP or REJECT, in one of those chains or in a chain they jump or
// go to. In filter INPUT, an ACCEPT of ESTABLISHED traffic (conntrack or
// state match) that comes before it lets a blocked client's open
// connections on: such a rule counts, but is reported as misplaced. An
// ACCEPT limited to the loopback interface is fine anywhere.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace moatline::ctl {

struct DropRuleVerdict {
  bool found = false;             // some rule drops the set's members
  bool afterEstablished = false;  // ... but only after an ESTABLISHED accept
  std::string where;              // "raw PREROUTING", "filter INPUT -> blocklist"
  std::string rule;               // the rule line as printed
};

// Looks for a rule dropping members of `setName` in `save`, the output of
// iptables-save. The first dropping rule met on the way of a packet decides.
DropRuleVerdict FindDropRule(std::string_view save, std::string_view setName);

// A rule that drops members of a set, wherever it sits (FORWARD included),
// with the counters `iptables-save -c` prints before it ("[pkts:bytes] -A").
struct DropRuleCounters {
  std::string table, chain;
  int position = 0;  // 1-based among the rules of its chain
  uint64_t packets = 0, bytes = 0;
};

// Every rule of `save` dropping members of `setName`, by table, chain and
// position.
// Rules printed without counters count zero.
std::vector<DropRuleCounters> DropRules(std::string_view save, std::string_view setName);

}  // namespace moatline::ctl
