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

}  // namespace
}  // namespace moatline::ctl
