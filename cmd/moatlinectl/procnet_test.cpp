#include "cmd/moatlinectl/procnet.h"

#include <gtest/gtest.h>

namespace moatline::ctl {
namespace {

constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:0655 0100007F:D2C4 01 00000000:00000000 00:00000000 00000000     0        0 "
    "555 1\n"
    "   1: 00000000:0655 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "777 1\n"
    "   2: 0100007F:0655 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "31337 1\n"
    "   3: 0100007F:0656 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "999 1\n";

TEST(ProcNet, FindsTheListenerOfOneAddressAndPort) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sample is little-endian");
  EXPECT_EQ(ListenerInode(kTcp, 0x7f000001, 1621), 31337u);
  EXPECT_EQ(ListenerInode(kTcp, 0x7f000001, 1622), 999u);
  EXPECT_EQ(ListenerInode(kTcp, 0, 1621), 777u);
  EXPECT_EQ(ListenerInode(kTcp, 0x7f000001, 80), std::nullopt);
  EXPECT_EQ(ListenerInode("", 0x7f000001, 1621), std::nullopt);
}

TEST(ProcNet, ReadsTheEffectiveCapabilities) {
  EXPECT_EQ(
      EffectiveCapabilities("Name:\tx\nCapPrm:\t0000000000000000\nCapEff:\t0000000000001000\n"),
      0x1000u);
  EXPECT_EQ(EffectiveCapabilities("Name:\tx\n"), std::nullopt);
}

TEST(ProcNet, ProcessStartTimeIsBootTimePlusTicksAfterBoot) {
  const std::string stat = "cpu  1 2 3\nbtime 1765800000\nprocesses 9\n";
  // Fields 3..21 then starttime 4250 (42.5 s after boot at 100 ticks/s).
  const std::string rest = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 3 0 4250 1000 10\n";
  struct Case {
    const char* name;
    std::string pidStat, procStat;
    std::optional<double> want;
  } cases[] = {
      {"plain name", "1621 (firewall)" + rest, stat, 1765800042.5},
      {"name with blanks and parentheses", "7 (a) b (c))" + rest, stat, 1765800042.5},
      {"no boot time", "1621 (firewall)" + rest, "cpu 1 2 3\n", std::nullopt},
      {"cut short", "1621 (firewall) S 1 1", stat, std::nullopt},
      {"not a number", "1621 (firewall) S 1 1 1 0 -1 4 1 0 0 0 1 2 0 0 20 0 3 0 42x 1 1", stat,
       std::nullopt},
      {"no name", "", stat, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProcessStartTime(c.pidStat, c.procStat, 100), c.want);
  }
}

}  // namespace
}  // namespace moatline::ctl
