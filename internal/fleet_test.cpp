#include "internal/fleet.h"

#include <gtest/gtest.h>

#include <string>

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
