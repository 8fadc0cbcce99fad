#include "platform/netaddr/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/base/text.h"

namespace moatline::netaddr {
namespace {

std::vector<uint8_t> bytesOf(const Addr& a) { return {a.Bytes().begin(), a.Bytes().end()}; }

// The cases name the address by its canonical text; FormatPrintsCanonicalText
// pins that text to exact bytes.
struct AddrCase {
  std::string in;
  std::string canonical;  // empty: refused
  std::string zone = {};
};

const AddrCase kAddrCases[] = {
    // IPv4: strict dotted decimal.
    {"203.0.113.7", "203.0.113.7"},
    {"0.0.0.0", "0.0.0.0"},
    {"255.255.255.255", "255.255.255.255"},
    {"10.0.0.1", "10.0.0.1"},
    {"1.2.3.0", "1.2.3.0"},
    {"010.0.0.1", ""},
    {"10.00.0.1", ""},
    {"10.0.0.01", ""},
    {"256.0.0.1", ""},
    {"1.2.3.256", ""},
    {"1.2.3.1000", ""},
    {"1.2.3", ""},
    {"1.2.3.4.5", ""},
    {"1.2.3.", ""},
    {".1.2.3", ""},
    {"1..2.3", ""},
    {"1.2.3.4.", ""},
    {"1", ""},
    {"16843009", ""},
    {"0x1.2.3.4", ""},
    {"1.2.3.a", ""},
    {"+1.2.3.4", ""},
    {"-1.2.3.4", ""},
    {" 1.2.3.4", ""},
    {"1.2.3.4 ", ""},
    {"1.2.3.4\n", ""},
    {std::string("1.2.3.4\0", 8), ""},
    {"１.2.3.4", ""},
    {"192.0.2.1%eth0", ""},
    {"192.0.2.1/24", ""},
    {"", ""},
    {".", ""},
    {"...", ""},
    // IPv6: RFC 4291 text form.
    {"2001:db8::1", "2001:db8::1"},
    {"2001:DB8::1", "2001:db8::1"},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
    {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
    {"::", "::"},
    {"::1", "::1"},
    {"1::", "1::"},
    {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
    {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
    {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
    {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
    {"fe80::1", "fe80::1"},
    {"FFFF:ffff:FfFf:fFfF:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    {"0000::0000", "::"},
    {"1:2:3:4:5:6:7:8:9", ""},
    {"1:2:3:4:5:6:7", ""},
    {"1:2:3:4:5:6:7:8::", ""},
    {"::1:2:3:4:5:6:7:8", ""},
    {"1:2:3:4::5:6:7:8", ""},
    {"1::2::3", ""},
    {":::", ""},
    {"::::", ""},
    {":1::2", ""},
    {"1::2:", ""},
    {":", ""},
    {"1:", ""},
    {":1", ""},
    {"12345::1", ""},
    {"00000::1", ""},
    {"g::1", ""},
    {"2001:db8::1 ", ""},
    {" 2001:db8::1", ""},
    {"[2001:db8::1]", ""},
    {"2001:db8:::1", ""},
    {"2001:db8::1:", ""},
    {"2001:db8::1/64", ""},
    // Dotted IPv4 in the last 32 bits.
    {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
    {"::FFFF:192.0.2.1", "::ffff:192.0.2.1"},
    {"::ffff:c000:201", "::ffff:192.0.2.1"},
    {"::192.0.2.1", "::c000:201"},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    {"1::1.2.3.4", "1::102:304"},
    {"1:2:3:4:5::1.2.3.4", "1:2:3:4:5:0:102:304"},
    {"1:2:3:4:5:6::1.2.3.4", ""},
    {"1:2:3:4:5:6:7:1.2.3.4", ""},
    {"1:2:3:4:5:1.2.3.4", ""},
    {"1.2.3.4::", ""},
    {"::1.2.3.4:1", ""},
    {"::1.2.3.4::", ""},
    {"::1.2.3", ""},
    {"::01.2.3.4", ""},
    {"::1.2.3.256", ""},
    {"::a.2.3.4", ""},
    {"::1234.2.3.4", ""},
    {"::ffff:1.2.3.4.5", ""},
    // Zones: everything after the first "%", non-empty, any characters.
    {"fe80::1%eth0", "fe80::1", "eth0"},
    {"fe80::1%eth0/64", "fe80::1", "eth0/64"},
    {"fe80::1%/64", "fe80::1", "/64"},
    {"fe80::1%%", "fe80::1", "%"},
    {"fe80::1%a%b", "fe80::1", "a%b"},
    {"fe80::1% ", "fe80::1", " "},
    {std::string("fe80::1%\0", 9), "fe80::1", std::string("\0", 1)},
    {"::ffff:1.2.3.4%x", "::ffff:1.2.3.4", "x"},
    {"fe80::1%", ""},
    {"%eth0", ""},
    {"fe80::1 %eth0", ""},
    {"1.2.3.4%x", ""},
    {"abcd%x", ""},
};

TEST(ParseAddr, AcceptsOnlyTheStrictForms) {
  for (const auto& c : kAddrCases) {
    SCOPED_TRACE(Quote(c.in));
    std::string_view zone = "unset";
    Result<Addr> r = ParseAddr(c.in, &zone);
    if (c.canonical.empty()) {
      ASSERT_FALSE(r.ok()) << Format(r.value());
      EXPECT_EQ(r.error().Code(), ParseErrc::kBadAddress);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Format(*r), c.canonical);
    EXPECT_EQ(zone, c.zone);
    EXPECT_EQ(r->Is4(), c.in.find(':') == std::string::npos);
  }
}

TEST(ParseAddr, KeepsIPv4MappedAsSixteenBytes) {
  Result<Addr> r = ParseAddr("::ffff:192.0.2.1");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Is6());
  EXPECT_TRUE(r->Is4In6());
  EXPECT_EQ(r->BitLen(), 128);
  EXPECT_EQ(bytesOf(*r),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}));
}

TEST(ParseAddr, ErrorNamesTheText) {
  Result<Addr> r = ParseAddr("010.0.0.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid IP address \"010.0.0.1\"");
}

TEST(Format, PrintsCanonicalText) {
  struct Case {
    const char* name;
    Addr addr;
    std::string text;
  } cases[] = {
      {"v4", Addr::From4({203, 0, 113, 7}), "203.0.113.7"},
      {"v4 zero", Addr::From4({0, 0, 0, 0}), "0.0.0.0"},
      {"unspecified", Addr::From16({}), "::"},
      {"loopback", Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {"doc", Addr::From16({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "2001:db8::1"},
      {"single zero group stays", Addr::From16({0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}),
       "1:0:2:3:4:5:6:7"},
      {"longest run wins", Addr::From16({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}),
       "1:0:0:2::3"},
      {"first of equal runs", Addr::From16({0, 1, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0, 4}),
       "1::2:3:0:0:4"},
      {"mapped", Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}),
       "::ffff:192.0.2.1"},
      {"compat is plain hex", Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}),
       "::c000:201"},
      {"hex lower case",
       Addr::From16({0xab, 0xcd, 0xef, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc}),
       "abcd:ef01::abc"},
      {"empty", Addr(), "invalid IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(c.addr), c.text);
    if (c.addr.Size() == 0) continue;
    Result<Addr> back = ParseAddr(c.text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.addr);
  }
}

struct PrefixCase {
  std::string in;
  std::string out;  // Format of the result; empty: refused
  ParseErrc err = ParseErrc::kBadAddress;
};

const PrefixCase kPrefixCases[] = {
    // A whole address first: no length.
    {"203.0.113.7", "203.0.113.7"},
    {"2001:db8::1", "2001:db8::1"},
    {"fe80::1%eth0/64", "fe80::1"},
    {"fe80::1%/64", "fe80::1"},
    // address/length, every bit of the address kept.
    {"2001:db8::1/64", "2001:db8::1/64"},
    {"::ffff:192.0.2.1/64", "::ffff:192.0.2.1/64"},
    {"10.0.0.0/8", "10.0.0.0/8"},
    {"10.1.2.3/8", "10.1.2.3/8"},
    {"0.0.0.0/0", "0.0.0.0/0"},
    {"192.0.2.1/32", "192.0.2.1/32"},
    {"::/0", "::/0"},
    {"::/128", "::/128"},
    {"2001:db8::1/128", "2001:db8::1/128"},
    {"::ffff:192.0.2.1/128", "::ffff:192.0.2.1/128"},
    {"::ffff:192.0.2.1/33", "::ffff:192.0.2.1/33"},
    {"1.2.3.4/9", "1.2.3.4/9"},
    // Refused.
    {"192.0.2.1:80/64", ""},
    {"2001:db8::/48/64", ""},
    {"[2001:db8::1]/64", ""},
    {"192.0.2.1/33", "", ParseErrc::kBadPrefixLength},
    {"2001:db8::1/129", "", ParseErrc::kBadPrefixLength},
    {"192.0.2.1/08", "", ParseErrc::kBadPrefixLength},
    {"192.0.2.1/00", "", ParseErrc::kBadPrefixLength},
    {"192.0.2.1/+8", "", ParseErrc::kBadPrefixLength},
    {"192.0.2.1/-0", "", ParseErrc::kBadPrefixLength},
    {"192.0.2.1/+", "", ParseErrc::kBadPrefixLength},
    {"192.0.2.1/", "", ParseErrc::kBadPrefixLength},
    {"192.0.2.1/ 8", "", ParseErrc::kBadPrefixLength},
    {"192.0.2.1/8 ", "", ParseErrc::kBadPrefixLength},
    {"192.0.2.1/0x8", "", ParseErrc::kBadPrefixLength},
    {"192.0.2.1/99999999999999999999", "", ParseErrc::kBadPrefixLength},
    {"2001:db8::1/64/64", ""},
    {"010.0.0.1/8", ""},
    {"192.0.2.1%eth0", ""},
    {"192.0.2.1%eth0/24", ""},
    {" 203.0.113.7", ""},
    {"203.0.113.7 ", ""},
    {" 2001:db8::1/64", ""},
    {"2001:db8::1 /64", ""},
    {"2001:db8::1/64 ", "", ParseErrc::kBadPrefixLength},
    {"/64", ""},
    {"/", ""},
    {"", ""},
};

TEST(ParseAddrOrPrefix, AddressFirstThenLastSlash) {
  for (const auto& c : kPrefixCases) {
    SCOPED_TRACE(Quote(c.in));
    Result<AddrOrPrefix> r = ParseAddrOrPrefix(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r.ok()) << Format(r.value());
      EXPECT_EQ(r.error().Code(), c.err) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Format(*r), c.out);
  }
}

TEST(ParseAddrOrPrefix, KeepsHostBitsAndLength) {
  Result<AddrOrPrefix> r = ParseAddrOrPrefix("2001:db8::1/64");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(bytesOf(r->addr),
            (std::vector<uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(r->prefixLen, 64);

  r = ParseAddrOrPrefix("10.1.2.3/8");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(bytesOf(r->addr), (std::vector<uint8_t>{10, 1, 2, 3}));
  EXPECT_EQ(r->prefixLen, 8);
}

TEST(ParseAddrOrPrefix, EveryLengthInRangeAndNoneBeyond) {
  for (int bits = 0; bits <= 130; ++bits) {
    SCOPED_TRACE(bits);
    std::string n = std::to_string(bits);
    Result<AddrOrPrefix> v4 = ParseAddrOrPrefix("192.0.2.1/" + n);
    Result<AddrOrPrefix> v6 = ParseAddrOrPrefix("2001:db8::1/" + n);
    Result<AddrOrPrefix> mapped = ParseAddrOrPrefix("::ffff:192.0.2.1/" + n);
    EXPECT_EQ(v4.ok(), bits <= 32);
    EXPECT_EQ(v6.ok(), bits <= 128);
    EXPECT_EQ(mapped.ok(), bits <= 128);
    if (v4.ok()) {
      EXPECT_EQ(v4->prefixLen, bits);
    }
    if (v6.ok()) {
      EXPECT_EQ(v6->prefixLen, bits);
    }
  }
}

// glibc's inet_pton implements the same strict forms (no leading zeros in
// IPv4, RFC 4291 for IPv6), so it serves as a second opinion on random texts
// built from the characters that matter.
TEST(ParseAddr, AgreesWithInetPtonOnRandomTexts) {
  std::mt19937 rng(1621);
  const std::string alphabet = "0123456789abcdefABCDEF:.:::..0001ffg ";
  std::vector<std::string> seeds = {"::ffff:192.0.2.1", "1:2:3:4:5:6:7:8", "10.0.0.1",
                                    "2001:db8::1",      "1::1.2.3.4",      "255.255.255.255"};
  int accepted4 = 0, accepted6 = 0;
  for (int n = 0; n < 200000; ++n) {
    std::string s;
    if (n % 2 == 0) {
      s = seeds[rng() % seeds.size()];
      int edits = 1 + rng() % 3;
      for (int e = 0; e < edits; ++e) {
        size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            s.insert(at, 1, c);
            break;
          case 1:
            if (at < s.size()) s.erase(at, 1);
            break;
          default:
            if (at < s.size()) s[at] = c;
        }
      }
    } else {
      size_t len = rng() % 24;
      for (size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    }
    bool v6 = s.find(':') != std::string::npos;
    uint8_t want[16];
    bool ok = inet_pton(v6 ? AF_INET6 : AF_INET, s.c_str(), want) == 1;
    Result<Addr> got = ParseAddr(s);
    ASSERT_EQ(got.ok(), ok) << Quote(s);
    if (!ok) continue;
    ++(v6 ? accepted6 : accepted4);
    ASSERT_EQ(got->Size(), v6 ? 16u : 4u) << Quote(s);
    ASSERT_EQ(bytesOf(*got), std::vector<uint8_t>(want, want + got->Size())) << Quote(s);
  }
  // Enough accepted texts of both kinds that the comparison means something.
  EXPECT_GT(accepted4, 1000);
  EXPECT_GT(accepted6, 1000);
}

}  // namespace
}  // namespace moatline::netaddr
