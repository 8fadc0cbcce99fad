// The address blocker against real kernel IP sets, each test in a network
// namespace of its own: what lands in "blackhole4" and "blackhole6", what is
// logged, and that unread kernel answers never stop later blocks.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/firewall/blocker.h"
#include "platform/base/text.h"
#include "platform/log/log.h"
#include "tests/support/netns.h"

namespace moatline::firewall {
namespace {

using testsupport::CommandResult;
using testsupport::NetworkNamespace;

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class BlockerKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.Created()) << ns_.SetupError();
    log::Process().SetSink([this](std::string_view line) {
      // Drop the time stamp "YYYY/MM/DD hh:mm:ss ".
      lines_.emplace_back(line.substr(20));
    });
    std::optional<Result<netlink::IpSetSocket>> opened;
    ASSERT_TRUE(ns_.RunInside([&] { opened.emplace(netlink::IpSetSocket::Open(seq_)); }));
    ASSERT_TRUE(opened->ok()) << opened->error().Message();
    socket_ = std::move(opened->value());
  }

  void TearDown() override { log::Process().SetSink(log::WriteStderr); }

  void createSets() {
    CommandResult r = ns_.Shell(
        "ipset create blackhole4 hash:net family inet && "
        "ipset create blackhole6 hash:net family inet6");
    ASSERT_EQ(r.status, 0) << r.output;
  }

  bool member(const std::string& set, const std::string& entry) {
    CommandResult r = ns_.Run({"ipset", "test", set, entry});
    return r.status == 0;
  }

  // "add <set> <entry>" lines of both sets, sorted.
  std::vector<std::string> members() {
    CommandResult r = ns_.Shell("ipset save | grep '^add ' || true");
    EXPECT_EQ(r.status, 0) << r.output;
    return sortedLines(r.output);
  }

  // What the kernel makes of every entry: no protection of this host's
  // networks (the blocker's own tests cover that refusal).
  void block(std::string_view payload) { blockAddress(socket_, nullptr, payload); }

  NetworkNamespace ns_;
  netlink::SequenceCounter seq_;
  netlink::IpSetSocket socket_;
  std::vector<std::string> lines_;
};

TEST_F(BlockerKernelTest, PayloadsLandInTheirSetsAndAreLogged) {
  createSets();
  struct Case {
    std::string payload;
    bool sent;
  } cases[] = {
      {"203.0.113.7", true},
      {"2001:db8::1", true},
      {"::ffff:192.0.2.1", true},
      {"10.0.0.0/8", true},
      {"10.1.2.3/8", true},
      {"0.0.0.0/0", true},
      {"fe80::1%eth0", true},
      {"192.0.2.1:80", false},
      {"2001:db8::/48", false},
      {"[2001:db8::1]", false},
      {"192.0.2.1/33", false},
      {"192.0.2.1/08", false},
      {"010.0.0.1", false},
      {"192.0.2.1%eth0", false},
      {" 203.0.113.8", false},
      {"203.0.113.8 ", false},
      {" 2001:db8:2::1", false},
      {"2001:db8:2::1 ", false},
      {"", false},
      {"%s%n", false},
      {std::string("203.0.113.9\0", 12), false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    block(c.payload);
    want.push_back(c.sent ? c.payload + " was blocked\n" : "Unable to block " + c.payload + "\n");
  }
  EXPECT_EQ(lines_, want);

  // IPv6 entries are /64 networks around the full address; IPv4 entries are
  // hosts or the networks given; hash:net takes no /0, and the kernel's
  // refusal of it goes unread.
  EXPECT_EQ(members(), (std::vector<std::string>{
                           "add blackhole4 10.0.0.0/8",
                           "add blackhole4 203.0.113.7",
                           "add blackhole6 2001:db8::/64",
                           "add blackhole6 ::/64",
                           "add blackhole6 fe80::1",
                       }));
  EXPECT_TRUE(member("blackhole4", "203.0.113.7"));
  EXPECT_FALSE(member("blackhole4", "203.0.113.8"));
  EXPECT_TRUE(member("blackhole4", "10.200.1.1"));
  EXPECT_FALSE(member("blackhole4", "192.0.2.1"));
  EXPECT_TRUE(member("blackhole6", "2001:db8::ffff:1"));
  EXPECT_FALSE(member("blackhole6", "2001:db8:0:1::1"));
  EXPECT_TRUE(member("blackhole6", "::ffff:192.0.2.1"));
  EXPECT_TRUE(member("blackhole6", "fe80::1"));
  EXPECT_FALSE(member("blackhole6", "fe80::2"));
}

TEST_F(BlockerKernelTest, WithTheSetsMissingPayloadsAreLoggedAsBlockedAndLaterOnesLand) {
  block("203.0.113.7");
  block("2001:db8::1");
  block("192.0.2.1:80");
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"203.0.113.7 was blocked\n", "2001:db8::1 was blocked\n",
                                      "Unable to block 192.0.2.1:80\n"}));

  createSets();
  block("198.51.100.1");
  block("2001:db8:5::1");
  EXPECT_EQ(members(), (std::vector<std::string>{"add blackhole4 198.51.100.1",
                                                 "add blackhole6 2001:db8:5::/64"}));
  EXPECT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[3], "198.51.100.1 was blocked\n");
  EXPECT_EQ(lines_[4], "2001:db8:5::1 was blocked\n");
}

// Dropped answers of this socket, from the namespace's /proc/net/netlink.
long droppedAnswers(const NetworkNamespace& ns, const netlink::IpSetSocket& s) {
  sockaddr_nl local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  long drops = -1;
  ns.RunInside([&] {
    std::ifstream in("/proc/thread-self/net/netlink");
    std::string line;
    std::getline(in, line);  // header
    // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sk;
      long eth, pid, drop;
      std::string groups, rmem, wmem, dump, locks;
      f >> sk >> eth >> pid >> groups >> rmem >> wmem >> dump >> locks >> drop;
      if (eth == NETLINK_NETFILTER && pid == static_cast<long>(local.nl_pid)) drops = drop;
    }
  });
  return drops;
}

// The kernel answers every refused request; the socket is never read, so the
// answers fill its receive buffer and the kernel then drops them. Sending
// must not be affected: later adds still land.
TEST_F(BlockerKernelTest, RefusedAddsFillingTheReceiveBufferDoNotStopLaterAdds) {
  constexpr int kRefused = 5000;
  for (int i = 0; i < kRefused; ++i) {
    block("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
    block("2001:db8:" + std::to_string(i) + "::1");
  }
  ASSERT_EQ(lines_.size(), size_t{2 * kRefused});
  EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                          [](const std::string& l) { return l.ends_with(" was blocked\n"); }),
            2 * kRefused);
  EXPECT_GT(droppedAnswers(ns_, socket_), 0) << "the receive buffer never filled";

  createSets();
  lines_.clear();
  block("203.0.113.7");
  block("2001:db8::1");
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"203.0.113.7 was blocked\n", "2001:db8::1 was blocked\n"}));
  EXPECT_EQ(members(), (std::vector<std::string>{"add blackhole4 203.0.113.7",
                                                 "add blackhole6 2001:db8::/64"}));
  EXPECT_EQ(seq_.Last(), uint32_t{2 * kRefused + 2});
}

// Lacking the right to change sets shows only in the kernel's answer, which
// is never read: the payload is logged as blocked and nothing lands.
TEST_F(BlockerKernelTest, WithoutTheRightToChangeSetsPayloadsAreLoggedAsBlocked) {
  createSets();
  bool dropped = false;
  std::thread t([&] {
    // Capabilities belong to the thread: only this one loses CAP_NET_ADMIN.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) != 0) return;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    if (::syscall(SYS_capset, &hdr, data) != 0) return;
    dropped = true;
    block("203.0.113.7");
  });
  t.join();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(lines_, std::vector<std::string>{"203.0.113.7 was blocked\n"});
  EXPECT_TRUE(members().empty());
  // With the right, the same socket works.
  block("203.0.113.7");
  EXPECT_EQ(members(), std::vector<std::string>{"add blackhole4 203.0.113.7"});
}

}  // namespace
}  // namespace moatline::firewall
