/*
 * Runs tables of addresses and port texts through the splitter and the port parser, and checks
 * joining by direct comparison. Refused addresses must also give the exact reason text.
 */
#include "platform/base/hostport.h"

#include <gtest/gtest.h>

namespace moatline {
namespace {

TEST(SplitHostPortTest, SplitsLikeTheGoNetPackage) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
    const char* why;
  };
  // Rows with the same reason reach it through different branches: "localhost" has no colon,
  // "[::1]" ends at its bracket, and "[::1]x:1" has a character between the bracket and the last
  // colon.
  const Case cases[] = {
      {"localhost:6379", true, "localhost", "6379", ""},
      {":6379", true, "", "6379", ""},
      {"[::1]:6379", true, "::1", "6379", ""},
      {"host:", true, "host", "", ""},
      {"localhost", false, "", "", "missing port in address"},
      {"::1:6379", false, "", "", "too many colons in address"},
      {"[::1]", false, "", "", "missing port in address"},
      {"[::1]x:1", false, "", "", "missing port in address"},
      {"[::1]:1:2", false, "", "", "too many colons in address"},
      {"[::1:6379", false, "", "", "missing ']' in address"},
      {"a[b:1", false, "", "", "unexpected '[' in address"},
      {"a]b:1", false, "", "", "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string why;
    auto hp = SplitHostPort(c.in, &why);
    // A mismatch ends the test here, so hp is not dereferenced while empty.
    ASSERT_EQ(hp.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    } else {
      EXPECT_EQ(why, c.why);
    }
  }
}

TEST(ParsePortTest, TakesDecimalPortsOnly) {
  struct Case {
    const char* in;
    int port;  // -1: refused
  };
  // Leading zeros are accepted within five characters, so "00080" is 80, while "000000" is refused
  // for its length although its value would fit.
  const Case cases[] = {
      {"6379", 6379}, {"0", 0},      {"65535", 65535}, {"00080", 80}, {"65536", -1},
      {"", -1},       {"+1", -1},    {"-1", -1},       {" 1", -1},    {"1 ", -1},
      {"1x", -1},     {"999999", -1}, {"000000", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParsePort(c.in);
    ASSERT_EQ(p.has_value(), c.port >= 0);
    if (p) {
      EXPECT_EQ(*p, c.port);
    }
  }
}

TEST(JoinHostPortTest, BracketsIpv6Literals) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "6379"), "127.0.0.1:6379");
  EXPECT_EQ(JoinHostPort("::1", "6379"), "[::1]:6379");
  EXPECT_EQ(JoinHostPort("redis", "1"), "redis:1");
  EXPECT_EQ(JoinHostPort("", "1621"), ":1621");
}

}  // namespace
}  // namespace moatline
