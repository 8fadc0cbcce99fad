#include "internal/fleet.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace moatline::fleet {
namespace {

// The blocker's own cases: what each payload sends and what the set holds
// afterwards (as `ipset list` prints it; empty when the payload is refused).
TEST(FleetRules, PayloadBecomesWireEntryAndMember) {
  struct Case {
    const char* payload;
    std::string_view set;
    const char* wire;
    const char* member;  // "" when refused
  };
  const Case cases[] = {
      {"203.0.113.7", kSet4, "203.0.113.7", "203.0.113.7"},
      {"10.0.0.0/8", kSet4, "10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", kSet4, "10.1.2.3/8", "10.0.0.0/8"},
      {"192.0.2.1/32", kSet4, "192.0.2.1/32", "192.0.2.1"},
      {"192.0.2.77/25", kSet4, "192.0.2.77/25", "192.0.2.0/25"},
      {"0.0.0.0/0", kSet4, "0.0.0.0/0", ""},
      {"2001:db8::1", kSet6, "2001:db8::1/64", "2001:db8::/64"},
      {"2001:DB8:0:0:1:2:3:4", kSet6, "2001:DB8:0:0:1:2:3:4/64", "2001:db8::/64"},
      {"::ffff:192.0.2.1", kSet6, "::ffff:192.0.2.1/64", "::/64"},
      {"fe80::1%eth0", kSet6, "fe80::1%eth0/64", "fe80::1"},
      {"192.0.2.1:80", kSet6, "192.0.2.1:80/64", ""},
      {"2001:db8::/48", kSet6, "2001:db8::/48/64", ""},
      {"[2001:db8::1]", kSet6, "[2001:db8::1]/64", ""},
      {"192.0.2.1/33", kSet4, "192.0.2.1/33", ""},
      {"192.0.2.1/08", kSet4, "192.0.2.1/08", ""},
      {"010.0.0.1", kSet4, "010.0.0.1", ""},
      {"192.0.2.1%eth0", kSet4, "192.0.2.1%eth0", ""},
      {" 192.0.2.1", kSet4, " 192.0.2.1", ""},
      {"", kSet4, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    WireEntry wire = WireEntryOf(c.payload);
    EXPECT_EQ(wire.set, c.set);
    EXPECT_EQ(wire.text, c.wire);
    auto member = MemberOf(c.payload);
    if (*c.member == '\0') {
      EXPECT_FALSE(member.ok());
      continue;
    }
    ASSERT_TRUE(member.ok()) << member.error().Message();
    EXPECT_EQ(member->set, c.set);
    EXPECT_EQ(member->Text(), c.member);
    // The printed member reads back as itself.
    auto back = ParseMember(member->Text());
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, *member);
  }
}

TEST(FleetRules, EntryKeepsEveryBitAsTheDaemonSendsIt) {
  auto e = EntryOf("10.1.2.3/8");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(netaddr::Format(e->value), "10.1.2.3/8");
  auto six = EntryOf("2001:db8::1");
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(netaddr::Format(six->value), "2001:db8::1/64");
  EXPECT_FALSE(EntryOf("192.0.2.1:80").ok());
}

// The record is shared: a member someone wrote by hand is taken only in the
// form the daemon's own adds leave.
TEST(FleetRules, ParseMemberTakesOnlyWhatASetHolds) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"198.51.100.7", true},   {"10.0.0.0/8", true},     {"2001:db8::/64", true},
      {"fe80::1", true},        {"10.1.2.3/8", false},    {"192.0.2.1/32", false},
      {"2001:db8::1/64", false}, {"2001:db8::/48", false}, {"0.0.0.0/0", false},
      {"2001:DB8::/64", false}, {"fe80::1%eth0", false},  {"", false},
      {"198.51.100.7 ", false}, {"not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseMember(c.text);
    EXPECT_EQ(m.ok(), c.ok) << (m.ok() ? m->Text() : m.error().Message());
  }
}

TEST(FleetRules, SetDefinitions) {
  ASSERT_NE(FindSet("blackhole4"), nullptr);
  EXPECT_EQ(FindSet("blackhole4")->familyName, "inet");
  EXPECT_EQ(FindSet("blackhole6")->family, 10);
  EXPECT_EQ(FindSet("blackhole"), nullptr);
}

TEST(FleetRules, CanaryNetworkIsTheUpperHalfOfTestNet3) {
  struct Case {
    const char* payload;
    bool canary;
  } cases[] = {{"203.0.113.254", true}, {"203.0.113.128", true},  {"203.0.113.128/25", true},
               {"203.0.113.127", false}, {"203.0.113.0/24", false}, {"2001:db8::1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto m = MemberOf(c.payload);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(IsCanary(*m), c.canary);
  }
  auto net = netaddr::ParseAddrOrPrefix(kCanaryNetwork);
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(netaddr::Format(*net), kCanaryNetwork);
}

}  // namespace
}  // namespace moatline::fleet

namespace moatline::fleet {
namespace {

Member net(std::string_view text) {
  auto p = netaddr::ParseAddrOrPrefix(text);
  EXPECT_TRUE(p.ok()) << text;
  return CoverOf(Entry{p->addr.Is4() ? kSet4 : kSet6, *p});
}

TEST(Canary, EachHostHasOneAddressInsideTheCanaryNetwork) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = "web-" + std::to_string(i) + "\n" + std::to_string(i * 7919);
    std::string a = CanaryAddress(id);
    EXPECT_EQ(a, CanaryAddress(id));
    auto m = MemberOf(a);
    ASSERT_TRUE(m.ok()) << a;
    EXPECT_TRUE(IsCanary(*m)) << a;
    EXPECT_NE(a, "203.0.113.128");
    EXPECT_NE(a, "203.0.113.255");
    seen.insert(a);
  }
  // Spread over the whole range.
  EXPECT_EQ(seen.size(), 126u);
  EXPECT_NE(CanaryAddress("web-1"), CanaryAddress("web-2"));
}

TEST(ProtectedNetworks, OverlapMeansInsideEqualOrAroundInOneFamily) {
  ProtectedNetworks p;
  p.AddBase();
  p.Add(net("198.51.100.0/24"), "MOATLINE_NEVER_BLOCK");
  p.Add(netaddr::ParseAddr("192.0.2.10").value(), "this host's address (eth0)");
  p.Add(netaddr::ParseAddr("2001:db8:1::5").value(), "Redis server redis.example:6379");
  p.Add(netaddr::ParseAddr("fe80::1").value(), "this host's address (eth0)");
  struct Case {
    const char* payload;
    const char* why;  // nullptr: not protected
  };
  const Case cases[] = {
      // inside
      {"127.0.0.1", "loopback"},
      {"127.200.0.0/16", "loopback"},
      {"198.51.100.7", "MOATLINE_NEVER_BLOCK"},
      // equal
      {"127.0.0.0/8", "loopback"},
      {"198.51.100.0/24", "MOATLINE_NEVER_BLOCK"},
      {"192.0.2.10", "this host's address (eth0)"},
      {"192.0.2.10/32", "this host's address (eth0)"},
      {"0.0.0.0", "the unspecified address"},
      // around, down to /0; host bits of the payload do not matter
      {"0.0.0.0/1", "loopback"},
      {"128.0.0.0/1", "MOATLINE_NEVER_BLOCK"},
      {"192.0.2.77/24", "this host's address (eth0)"},
      {"0.0.0.0/0", "loopback"},
      {"255.255.255.255/0", "loopback"},
      {"198.51.0.0/16", "MOATLINE_NEVER_BLOCK"},
      // IPv6 payloads become /64 networks
      {"::1", "loopback"},
      {"::", "loopback"},
      {"2001:db8:1::99", "Redis server redis.example:6379"},
      {"fe80::abcd", "this host's address (eth0)"},
      // the other family never overlaps: mapped loopback covers ::/64
      {"::ffff:127.0.0.1", "loopback"},
      // a zone makes a single address
      {"fe80::1%eth0", "this host's address (eth0)"},
      {"fe80::2%eth0", nullptr},
      // apart
      {"203.0.113.7", nullptr},
      {"198.51.101.0/24", nullptr},
      {"192.0.2.11", nullptr},
      {"128.0.0.0/8", nullptr},
      {"2001:db8:2::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto entry = EntryOf(c.payload);
    ASSERT_TRUE(entry.ok()) << entry.error().Message();
    const Protection* hit = p.Overlap(CoverOf(*entry));
    if (c.why == nullptr) {
      EXPECT_EQ(hit, nullptr) << hit->net.Text() << " " << hit->why;
    } else {
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->why, c.why);
    }
  }
}

TEST(ProtectedNetworks, FamiliesNeverOverlap) {
  // 0.0.0.0/0 and ::/0 each cover a whole family, never the other.
  EXPECT_FALSE(Overlaps(net("0.0.0.0/0"), net("::/0")));
  EXPECT_FALSE(Overlaps(net("127.0.0.1"), net("::ffff:127.0.0.1")));
  EXPECT_TRUE(Overlaps(net("::/0"), net("::ffff:127.0.0.1")));
  EXPECT_TRUE(Overlaps(net("0.0.0.0/0"), net("0.0.0.0/0")));
  EXPECT_FALSE(Overlaps(Member{}, Member{}));
}

TEST(ProtectedNetworks, KeepsOrderClearsHostBitsAndDropsRepeats) {
  ProtectedNetworks p;
  EXPECT_TRUE(p.Empty());
  p.Add(net("10.1.2.3/8"), "MOATLINE_NEVER_BLOCK");
  p.Add(net("10.0.0.0/8"), "MOATLINE_NEVER_BLOCK");
  p.Add(net("10.0.0.0/8"), "this host's address (eth0)");
  p.Add(netaddr::ParseAddr("2001:db8::1").value(), "this host's address (eth1)");
  ASSERT_EQ(p.All().size(), 3u);
  EXPECT_EQ(p.All()[0].net.Text(), "10.0.0.0/8");
  EXPECT_EQ(p.All()[1].why, "this host's address (eth0)");
  EXPECT_EQ(p.All()[2].net.Text(), "2001:db8::1");
  EXPECT_EQ(p.All()[2].net.set, kSet6);
}

TEST(NeverBlock, ParsesAddressesAndPrefixesSeparatedByCommasOrBlanks) {
  struct Case {
    const char* text;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"", {}},
      {" , \t,", {}},
      {"192.0.2.10", {"192.0.2.10"}},
      {"192.0.2.10,198.51.100.0/24", {"192.0.2.10", "198.51.100.0/24"}},
      {"192.0.2.10 198.51.100.0/24", {"192.0.2.10", "198.51.100.0/24"}},
      {" 192.0.2.10 ,\t2001:db8:10::/48\n", {"192.0.2.10", "2001:db8:10::/48"}},
      {"10.1.2.3/8", {"10.0.0.0/8"}},
      {"0.0.0.0/0", {"0.0.0.0/0"}},
      {"2001:db8::1/128", {"2001:db8::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    auto parsed = ParseNeverBlock(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    std::vector<std::string> texts;
    for (const Member& m : *parsed) texts.push_back(m.Text());
    EXPECT_EQ(texts, c.members);
  }
}

TEST(NeverBlock, RefusesTheFirstEntryThatIsNoNetwork) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"192.0.2.300", R"(invalid IP address "192.0.2.300")"},
      {"192.0.2.1,example.com", R"(invalid IP address "example.com")"},
      {"192.0.2.1/33", R"(bad prefix length in "192.0.2.1/33")"},
      {"10.0.0.0/08", R"(bad prefix length in "10.0.0.0/08")"},
      {"192.0.2.1;10.0.0.0/8", R"(invalid IP address "192.0.2.1;10.0.0.0/8")"},
      {"fe80::1%eth0", R"(zone in "fe80::1%eth0": a network has none)"},
      {"[2001:db8::1]", R"(invalid IP address "[2001:db8::1]")"},
      {"2001:db8::/129", R"(bad prefix length in "2001:db8::/129")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseNeverBlock(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace moatline::fleet
