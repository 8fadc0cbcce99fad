#include "cmd/firewall/blocker.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "tests/support/netns.h"
#include "tests/support/syscall_fault.h"

namespace moatline::firewall {
namespace {

using testsupport::NetworkNamespace;

constexpr char kStamp[] = "2026/12/15 08:02:20 ";

std::tm fixedTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 15;
  t.tm_hour = 8;
  t.tm_min = 2;
  t.tm_sec = 20;
  return t;
}

// One add request as the kernel echoed it back.
struct SentRequest {
  uint32_t seq = 0;
  size_t size = 0;
  std::string set;
  std::vector<uint8_t> addr;
  std::optional<uint8_t> cidr;
  std::vector<uint8_t> bytes;
};

uint16_t get16(const std::vector<uint8_t>& b, size_t off) {
  uint16_t v;
  std::memcpy(&v, b.data() + off, 2);
  return v;
}

SentRequest decode(std::vector<uint8_t> b) {
  SentRequest r;
  r.bytes = b;
  r.size = b.size();
  std::memcpy(&r.seq, b.data() + 8, 4);
  r.set.assign(reinterpret_cast<const char*>(b.data() + 32), get16(b, 28) - 5);
  // DATA at 44 holds IP (holding one address attribute), then CIDR, LINENO.
  size_t end = 44 + get16(b, 44);
  for (size_t off = 48; off < end; off += NLA_ALIGN(get16(b, off))) {
    uint16_t type = get16(b, off + 2);
    if (type == (NLA_F_NESTED | 1)) {
      size_t inner = off + 4;
      r.addr.assign(b.begin() + inner + 4, b.begin() + inner + get16(b, inner));
    } else if (type == 3) {
      r.cidr = b[off + 4];
    }
  }
  return r;
}

// Everything the kernel answered. Without the sets in the namespace the
// kernel refuses every request and echoes it whole, so this is exactly what
// the blocker sent, in order.
std::vector<SentRequest> sentRequests(int fd) {
  std::vector<SentRequest> sent;
  for (int i = 0; i < 10000; ++i) {
    uint8_t buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    for (size_t off = 0; off + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
      nlmsghdr h;
      std::memcpy(&h, buf + off, sizeof h);
      uint8_t* req = buf + off + sizeof h + sizeof(int);
      sent.push_back(decode(std::vector<uint8_t>(req, buf + off + h.nlmsg_len)));
      off += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
  return sent;
}

class BlockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.Created()) << ns_.SetupError();
    log::Process().SetSink([this](std::string_view line) { lines_.emplace_back(line); });
    log::Process().SetClock(fixedTime);
    std::optional<Result<netlink::IpSetSocket>> opened;
    std::optional<Result<netlink::AddressCache>> interfaces;
    ASSERT_TRUE(ns_.RunInside([&] {
      opened.emplace(netlink::IpSetSocket::Open(seq_));
      interfaces.emplace(netlink::AddressCache::Open());
    }));
    ASSERT_TRUE(opened->ok()) << opened->error().Message();
    ASSERT_TRUE(interfaces->ok()) << interfaces->error().Message();
    socket_ = std::move(opened->value());
    auto fixed = fleet::FixedProtections("198.51.100.0/24 2001:db8:cafe::/48");
    ASSERT_TRUE(fixed.ok()) << fixed.error().Message();
    protection_.emplace(std::move(fixed.value()), std::move(interfaces->value()));
  }

  void block(std::string_view payload) { blockAddress(socket_, &*protection_, payload); }

  void TearDown() override {
    log::Process().SetSink(log::WriteStderr);
    log::Process().SetClock(log::LocalNow);
  }

  NetworkNamespace ns_;
  netlink::SequenceCounter seq_;
  netlink::IpSetSocket socket_;
  std::optional<fleet::HostProtection> protection_;
  std::vector<std::string> lines_;
};

struct Case {
  std::string payload;
  // The request, or an empty set when nothing may be sent.
  std::string set;
  size_t size = 0;
  std::vector<uint8_t> addr = {};
  std::optional<uint8_t> cidr = {};
};

const std::vector<uint8_t> kDoc6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::vector<uint8_t> kLinkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

const Case kCases[] = {
    {"203.0.113.7", "blackhole4", 68, {203, 0, 113, 7}},
    // Every bit of the address travels, with the /64 as the length.
    {"2001:db8::1", "blackhole6", 88, kDoc6, 64},
    {"2001:DB8:0:0:0:0:0:1", "blackhole6", 88, kDoc6, 64},
    {"10.0.0.0/8", "blackhole4", 76, {10, 0, 0, 0}, 8},
    {"10.1.2.3/8", "blackhole4", 76, {10, 1, 2, 3}, 8},
    // No lower bound but this host's own networks.
    {"192.0.0.0/8", "blackhole4", 76, {192, 0, 0, 0}, 8},
    {"192.0.2.1/32", "blackhole4", 76, {192, 0, 2, 1}, 32},
    // The zone takes the "/64" into itself: a single address, no length.
    {"fe80::1%eth0", "blackhole6", 80, kLinkLocal},
    // Refused: nothing is sent.
    // Loopback (a /0 covers it; an IPv4-mapped address becomes ::/64, which
    // holds ::1).
    {"0.0.0.0/0", ""},
    {"::ffff:192.0.2.1", ""},
    {"192.0.2.1:80", ""},
    {"2001:db8::/48", ""},
    {"[2001:db8::1]", ""},
    {"192.0.2.1/33", ""},
    {"192.0.2.1/08", ""},
    {"010.0.0.1", ""},
    {"192.0.2.1%eth0", ""},
    {" 203.0.113.7", ""},
    {"203.0.113.7 ", ""},
    {"\t203.0.113.7", ""},
    {" 2001:db8::1", ""},
    {"2001:db8::1 ", ""},
    {"", ""},
    {"localhost", ""},
    {"%s%n%d", ""},
    {"%s:%n", ""},
    {std::string("203.0.113.7\0", 12), ""},
    {std::string("\0", 1), ""},
    {"203.0.113.7\n", ""},
    {"2001:db8::1/64", ""},
    {std::string(10000, '1'), ""},
};

TEST_F(BlockerTest, ChoosesTheSetSendsTheEntryAndLogsThePayload) {
  uint32_t expectedSeq = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(Quote(c.payload));
    lines_.clear();
    block(c.payload);
    std::vector<SentRequest> sent = sentRequests(socket_.fd());
    ASSERT_EQ(lines_.size(), 1u);
    if (c.set.empty()) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(lines_[0], kStamp + ("Unable to block " + c.payload) +
                               (c.payload.ends_with('\n') ? "" : "\n"));
      continue;
    }
    EXPECT_EQ(lines_[0], kStamp + c.payload + " was blocked\n");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, ++expectedSeq);
    EXPECT_EQ(sent[0].set, c.set);
    EXPECT_EQ(sent[0].size, c.size);
    EXPECT_EQ(sent[0].addr, c.addr);
    EXPECT_EQ(sent[0].cidr, c.cidr);
  }
  EXPECT_EQ(seq_.Last(), expectedSeq);
}

TEST_F(BlockerTest, EmptyPayloadLineEndsWithBlockAndABlank) {
  block("");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], std::string(kStamp) + "Unable to block \n");
}

TEST_F(BlockerTest, SameAddressTwiceDiffersOnlyInSequence) {
  block("203.0.113.7");
  block("203.0.113.7");
  std::vector<SentRequest> sent = sentRequests(socket_.fd());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].seq, 1u);
  EXPECT_EQ(sent[1].seq, 2u);
  std::vector<uint8_t> a = sent[0].bytes, b = sent[1].bytes;
  std::memset(a.data() + 8, 0, 4);
  std::memset(b.data() + 8, 0, 4);
  EXPECT_EQ(a, b);
  EXPECT_EQ(lines_, std::vector<std::string>(2, kStamp + std::string("203.0.113.7 was blocked\n")));
}

TEST_F(BlockerTest, FailedSendIsLoggedAsUnableToBlock) {
  netlink::IpSetSocket closed;
  blockAddress(closed, &*protection_, "203.0.113.7");
  blockAddress(closed, &*protection_, "2001:db8::1");
  EXPECT_EQ(lines_,
            (std::vector<std::string>{kStamp + std::string("Unable to block 203.0.113.7\n"),
                                      kStamp + std::string("Unable to block 2001:db8::1\n")}));
}

// An entry that overlaps a protected network is refused like one that does
// not parse: the same line, nothing sent, no sequence number taken. Without
// the protection the same entries are sent (the namespace here has
// loopback, a veth interface, and the Redis address noted below).
TEST_F(BlockerTest, EntryOverlappingAProtectedNetworkIsRefusedWithoutARequest) {
  ASSERT_EQ(ns_.Shell("ip link add mlt0 type veth peer name mlt0p && ip link set mlt0p up && ip link set mlt0 up && "
                      "ip addr add 198.18.3.2/24 dev mlt0 && "
                      "ip addr add 2001:db8:3::2/64 dev mlt0 nodad")
                .status,
            0);
  netaddr::Addr redis = netaddr::ParseAddr("198.18.200.1").value();
  protection_->NoteRedisAddresses(std::span(&redis, 1), "Redis server 198.18.200.1:6379");
  const char* const refused[] = {
      // loopback and the unspecified address: inside, equal, around
      "127.0.0.1", "127.0.0.0/8", "0.0.0.0/1", "0.0.0.0/0", "0.0.0.0", "::1", "::",
      "::ffff:127.0.0.1",
      // this host's addresses, and the networks around them
      "198.18.3.2", "198.18.3.0/24", "128.0.0.0/1", "2001:db8:3::99",
      // the Redis server's address
      "198.18.200.1", "198.18.200.1/32", "198.18.0.0/16",
      // MOATLINE_NEVER_BLOCK
      "198.51.100.7", "198.51.100.0/25", "198.51.0.0/16", "2001:db8:cafe:1::1"};
  for (const char* payload : refused) {
    SCOPED_TRACE(payload);
    lines_.clear();
    block(payload);
    EXPECT_TRUE(sentRequests(socket_.fd()).empty());
    EXPECT_EQ(lines_, std::vector<std::string>{kStamp + std::string("Unable to block ") + payload +
                                               "\n"});
  }
  EXPECT_EQ(seq_.Last(), 0u);

  // Beside them, entries are sent as ever; the next one takes number 1.
  block("198.18.3.3");
  block("198.18.200.2");
  std::vector<SentRequest> sent = sentRequests(socket_.fd());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].seq, 1u);
  EXPECT_EQ(sent[0].addr, (std::vector<uint8_t>{198, 18, 3, 3}));

  // The same entries go out when no protection is given.
  for (const char* payload : refused) blockAddress(socket_, nullptr, payload);
  EXPECT_EQ(sentRequests(socket_.fd()).size(), std::size(refused));
}

// Each check sees the interfaces as they are at that moment.
TEST_F(BlockerTest, AddressAddedWhileRunningIsRefusedAndAcceptedOnceRemoved) {
  ASSERT_EQ(ns_.Shell("ip link add mlt0 type veth peer name mlt0p && ip link set mlt0p up && ip link set mlt0 up").status, 0);
  block("198.18.4.1");
  ASSERT_EQ(ns_.Shell("ip addr add 198.18.4.1/24 dev mlt0").status, 0);
  block("198.18.4.1");
  ASSERT_EQ(ns_.Shell("ip addr del 198.18.4.1/24 dev mlt0").status, 0);
  block("198.18.4.1");
  EXPECT_EQ(lines_, (std::vector<std::string>{kStamp + std::string("198.18.4.1 was blocked\n"),
                                              kStamp + std::string("Unable to block 198.18.4.1\n"),
                                              kStamp + std::string("198.18.4.1 was blocked\n")}));
  std::vector<SentRequest> sent = sentRequests(socket_.fd());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].seq, 2u);
}

// The process-wide handle, as start-up opens it. Its sequence numbers come
// from the process counter, which other tests of this program may have used.
TEST_F(BlockerTest, ProcessHandleIsOpenedOnceAndUsedByTheBlocker) {
  Status opened = Error("not run");
  ASSERT_TRUE(ns_.RunInside([&] { opened = openIpSetInterface(); }));
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  ASSERT_GE(ipSet().fd(), 0);
  uint32_t before = netlink::ProcessSequence().Last();
  blockAddress("203.0.113.7");
  blockAddress("192.0.2.1:80");
  blockAddress("2001:db8::1");
  std::vector<SentRequest> sent = sentRequests(ipSet().fd());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].seq, before + 1);
  EXPECT_EQ(sent[0].set, "blackhole4");
  EXPECT_EQ(sent[1].seq, before + 2);
  EXPECT_EQ(sent[1].set, "blackhole6");
  EXPECT_EQ(lines_,
            (std::vector<std::string>{kStamp + std::string("203.0.113.7 was blocked\n"),
                                      kStamp + std::string("Unable to block 192.0.2.1:80\n"),
                                      kStamp + std::string("2001:db8::1 was blocked\n")}));
}

TEST_F(BlockerTest, FailedOpeningReturnsTheSystemErrorAndLeavesNoSocket) {
  Status opened = Error("not run");
  std::thread([&] {
    ASSERT_TRUE(testsupport::FailSyscall(SYS_socket, EPROTONOSUPPORT));
    opened = openIpSetInterface();
  }).join();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(), "protocol not supported");
  EXPECT_EQ(ipSet().fd(), -1);
  blockAddress("203.0.113.7");
  EXPECT_EQ(lines_,
            std::vector<std::string>{kStamp + std::string("Unable to block 203.0.113.7\n")});
}

}  // namespace
}  // namespace moatline::firewall
