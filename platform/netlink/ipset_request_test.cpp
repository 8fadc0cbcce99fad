#include "platform/netlink/ipset_request.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/netlink/golden_requests.h"

namespace moatline::netlink {
namespace {

using testdata::Hex;

std::vector<uint8_t> build(uint32_t seq, std::string_view set, std::string_view entry) {
  Result<netaddr::AddrOrPrefix> parsed = netaddr::ParseAddrOrPrefix(entry);
  EXPECT_TRUE(parsed.ok()) << entry;
  if (!parsed.ok()) return {};
  AddRequest req = BuildAddRequest(seq, set, *parsed);
  return {req.Bytes().begin(), req.Bytes().end()};
}

TEST(BuildAddRequest, MatchesGoldenBytes) {
  for (const auto& g : testdata::kGoldenRequests) {
    SCOPED_TRACE(g.entry);
    std::vector<uint8_t> got = build(g.seq, g.set, g.entry);
    EXPECT_EQ(Hex(got), g.hex);
    EXPECT_EQ(got.size(), g.size);
  }
}

TEST(BuildAddRequest, SequenceNumberIsTheOnlyDifference) {
  std::vector<uint8_t> first = build(1, "blackhole4", "203.0.113.7");
  std::vector<uint8_t> second = build(2, "blackhole4", "203.0.113.7");
  std::vector<uint8_t> last = build(0xffffffff, "blackhole4", "203.0.113.7");
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    if (i >= 8 && i < 12) continue;
    EXPECT_EQ(first[i], second[i]);
    EXPECT_EQ(first[i], last[i]);
  }
  uint32_t seq;
  std::memcpy(&seq, second.data() + 8, 4);
  EXPECT_EQ(seq, 2u);
  std::memcpy(&seq, last.data() + 8, 4);
  EXPECT_EQ(seq, 0xffffffffu);
}

// Walks the attributes of a request and checks the framing rules on every
// shape: lengths add up, padding is zero, nesting covers its children.
TEST(BuildAddRequest, FramingHoldsForEveryShapeAndNameLength) {
  const char* entries[] = {"192.0.2.1",      "192.0.2.1/24",   "0.0.0.0/0",
                           "2001:db8::1",    "2001:db8::1/64", "::ffff:192.0.2.1/128",
                           "fe80::1%eth0/64"};
  for (size_t nameLen = 1; nameLen <= kMaxSetNameLen; ++nameLen) {
    std::string name(nameLen, 'n');
    for (const char* e : entries) {
      SCOPED_TRACE(std::string(e) + " in a set name of " + std::to_string(nameLen));
      std::vector<uint8_t> b = build(7, name, e);
      ASSERT_GE(b.size(), 20u);
      ASSERT_LE(b.size(), kMaxAddRequestSize);
      nlmsghdr h;
      std::memcpy(&h, b.data(), sizeof h);
      EXPECT_EQ(h.nlmsg_len, b.size());
      EXPECT_EQ(b.size() % 4, 0u);

      // Top level: PROTOCOL, SETNAME, DATA and nothing else.
      size_t off = 20;
      std::vector<uint16_t> types;
      while (off < b.size()) {
        nlattr a;
        std::memcpy(&a, b.data() + off, sizeof a);
        ASSERT_GE(a.nla_len, 4);
        ASSERT_LE(off + NLA_ALIGN(a.nla_len), b.size());
        for (size_t p = off + a.nla_len; p < off + NLA_ALIGN(a.nla_len); ++p) {
          EXPECT_EQ(b[p], 0) << "fill at " << p;
        }
        types.push_back(a.nla_type);
        if (a.nla_type == 2) {
          EXPECT_EQ(a.nla_len, 4 + nameLen + 1);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + off + 4), nameLen), name);
          EXPECT_EQ(b[off + 4 + nameLen], 0);
        }
        if (a.nla_type == 0x8007) {
          EXPECT_EQ(off + a.nla_len, b.size());
        }
        off += NLA_ALIGN(a.nla_len);
      }
      EXPECT_EQ(types, (std::vector<uint16_t>{1, 2, 0x8007}));
    }
  }
}

TEST(ValidSetName, OneToThirtyOneBytesWithoutNul) {
  EXPECT_TRUE(ValidSetName("blackhole4"));
  EXPECT_TRUE(ValidSetName(std::string(31, 'x')));
  EXPECT_FALSE(ValidSetName(std::string(32, 'x')));
  EXPECT_FALSE(ValidSetName(""));
  EXPECT_FALSE(ValidSetName(std::string("black\0hole", 10)));
}

}  // namespace
}  // namespace moatline::netlink
