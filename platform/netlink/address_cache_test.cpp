#include "platform/netlink/address_cache.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace moatline::netlink {
namespace {

// Appends one rtnetlink address message to `out`.
void appendAddress(std::vector<uint8_t>& out, uint16_t type, uint32_t seq, uint8_t family,
                   uint8_t prefixLen, uint32_t ifindex,
                   const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& attrs) {
  std::vector<uint8_t> body(NLMSG_ALIGN(sizeof(ifaddrmsg)));
  ifaddrmsg ifa{};
  ifa.ifa_family = family;
  ifa.ifa_prefixlen = prefixLen;
  ifa.ifa_index = ifindex;
  std::memcpy(body.data(), &ifa, sizeof ifa);
  for (const auto& [t, payload] : attrs) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(payload.size())), t};
    size_t at = body.size();
    body.resize(at + RTA_ALIGN(a.rta_len));
    std::memcpy(body.data() + at, &a, sizeof a);
    std::memcpy(body.data() + at + RTA_LENGTH(0), payload.data(), payload.size());
  }
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_LENGTH(body.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  size_t at = out.size();
  out.resize(at + NLMSG_ALIGN(h.nlmsg_len));
  std::memcpy(out.data() + at, &h, sizeof h);
  std::memcpy(out.data() + at + NLMSG_HDRLEN, body.data(), body.size());
}

void appendControl(std::vector<uint8_t>& out, uint16_t type, uint32_t seq, int value) {
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_LENGTH(sizeof(int));
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  size_t at = out.size();
  out.resize(at + NLMSG_ALIGN(h.nlmsg_len));
  std::memcpy(out.data() + at, &h, sizeof h);
  std::memcpy(out.data() + at + NLMSG_HDRLEN, &value, sizeof value);
}

netaddr::Addr addr(const char* text) { return netaddr::ParseAddr(text).value(); }

TEST(AddressMessages, DumpRequestIsOneGetAddrForEveryFamily) {
  // len 24 | RTM_GETADDR (22) | NLM_F_REQUEST | NLM_F_DUMP | seq 7 | pid 0 | ifaddrmsg zero
  std::vector<uint8_t> want = {24, 0, 0, 0, 22, 0, 0x01, 0x03, 7, 0, 0, 0, 0, 0, 0, 0,
                               0,  0, 0, 0, 0,  0, 0,    0};
  EXPECT_EQ(BuildAddressDump(7), want);
}

TEST(AddressMessages, ReadsAddressesLabelsAndTheEndOfTheDump) {
  const std::vector<uint8_t> v4 = {198, 18, 5, 1}, peer = {198, 18, 5, 2};
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const std::vector<uint8_t> label = {'e', 't', 'h', '0', 0};
  std::vector<uint8_t> d;
  appendAddress(d, RTM_NEWADDR, 9, AF_INET, 24, 2, {{IFA_ADDRESS, v4}, {IFA_LOCAL, v4}, {IFA_LABEL, label}});
  // Point to point: IFA_ADDRESS is the peer, IFA_LOCAL ours, whatever the order.
  appendAddress(d, RTM_NEWADDR, 0, AF_INET, 32, 3, {{IFA_LOCAL, v4}, {IFA_ADDRESS, peer}});
  appendAddress(d, RTM_DELADDR, 0, AF_INET6, 64, 2, {{IFA_ADDRESS, v6}});
  // Skipped: another family, a wrong length, no address at all.
  appendAddress(d, RTM_NEWADDR, 0, AF_PACKET, 0, 2, {{IFA_ADDRESS, v4}});
  appendAddress(d, RTM_NEWADDR, 0, AF_INET6, 64, 2, {{IFA_ADDRESS, v4}});
  appendAddress(d, RTM_NEWADDR, 0, AF_INET, 8, 2, {{IFA_LABEL, label}});
  appendControl(d, NLMSG_DONE, 9, 0);

  AddressMessages m = ParseAddressMessages(d, 9);
  EXPECT_TRUE(m.dumpDone);
  EXPECT_EQ(m.dumpError, 0);
  ASSERT_EQ(m.events.size(), 3u);
  EXPECT_TRUE(m.events[0].added);
  EXPECT_EQ(m.events[0].address, (InterfaceAddress{2, addr("198.18.5.1"), 24, "eth0"}));
  EXPECT_EQ(m.events[1].address, (InterfaceAddress{3, addr("198.18.5.1"), 32, ""}));
  EXPECT_FALSE(m.events[2].added);
  EXPECT_EQ(m.events[2].address, (InterfaceAddress{2, addr("2001:db8::5"), 64, ""}));

  // Another dump's end is not ours; an error to ours ends it.
  EXPECT_FALSE(ParseAddressMessages(d, 10).dumpDone);
  std::vector<uint8_t> e;
  appendControl(e, NLMSG_ERROR, 10, -EPERM);
  AddressMessages refused = ParseAddressMessages(e, 10);
  EXPECT_TRUE(refused.dumpDone);
  EXPECT_EQ(refused.dumpError, EPERM);

  // Cut at every byte: whole messages before the cut, nothing made up.
  for (size_t cut = 0; cut < d.size(); ++cut) {
    SCOPED_TRACE(cut);
    AddressMessages part = ParseAddressMessages(std::span(d).first(cut), 9);
    EXPECT_LE(part.events.size(), 3u);
    for (size_t i = 0; i < part.events.size(); ++i) {
      EXPECT_EQ(part.events[i].address, m.events[i].address);
    }
  }
}

TEST(AddressMessages, EventsAddReplaceAndRemovePerInterface) {
  std::vector<InterfaceAddress> list;
  InterfaceAddress a{2, addr("198.18.5.1"), 24, "eth0"};
  InterfaceAddress b{3, addr("198.18.5.1"), 24, "eth1"};
  ApplyAddressEvent(list, {true, a});
  ApplyAddressEvent(list, {true, b});
  InterfaceAddress a2 = a;
  a2.prefixLen = 16;
  ApplyAddressEvent(list, {true, a2});
  EXPECT_EQ(list, (std::vector<InterfaceAddress>{a2, b}));
  ApplyAddressEvent(list, {false, a});
  EXPECT_EQ(list, (std::vector<InterfaceAddress>{b}));
  ApplyAddressEvent(list, {false, a});
  EXPECT_EQ(list, (std::vector<InterfaceAddress>{b}));
}

bool holds(const AddressCache& cache, const netaddr::Addr& a) {
  for (const InterfaceAddress& i : cache.Addresses()) {
    if (i.addr == a) return true;
  }
  return false;
}

TEST(AddressCache, FollowsAddressesAddedAndRemovedWhileItLives) {
  testsupport::NetworkNamespace ns;
  ASSERT_TRUE(ns.Created()) << ns.SetupError();
  ASSERT_EQ(ns.Shell("ip link add mlt0 type veth peer name mlt0p && ip link set mlt0p up && ip link set mlt0 up && "
                     "ip addr add 198.18.5.1/24 dev mlt0")
                .status,
            0);
  std::optional<Result<AddressCache>> opened;
  ASSERT_TRUE(ns.RunInside([&] { opened.emplace(AddressCache::Open()); }));
  ASSERT_TRUE(opened->ok()) << opened->error().Message();
  AddressCache& cache = opened->value();
  // The dump: loopback and the veth's address.
  EXPECT_TRUE(holds(cache, addr("127.0.0.1")));
  EXPECT_TRUE(holds(cache, addr("198.18.5.1")));
  EXPECT_FALSE(holds(cache, addr("2001:db8:5::1")));

  ASSERT_EQ(ns.Shell("ip addr add 198.18.6.1/24 dev mlt0 && "
                     "ip addr add 2001:db8:5::1/64 dev mlt0 nodad && "
                     "ip addr del 198.18.5.1/24 dev mlt0")
                .status,
            0);
  ASSERT_TRUE(cache.Refresh().ok());
  EXPECT_TRUE(holds(cache, addr("198.18.6.1")));
  EXPECT_TRUE(holds(cache, addr("2001:db8:5::1")));
  EXPECT_FALSE(holds(cache, addr("198.18.5.1")));

  ASSERT_EQ(ns.Shell("ip link del mlt0").status, 0);
  ASSERT_TRUE(cache.Refresh().ok());
  EXPECT_FALSE(holds(cache, addr("198.18.6.1")));
  EXPECT_FALSE(holds(cache, addr("2001:db8:5::1")));
  EXPECT_TRUE(holds(cache, addr("127.0.0.1")));
}

}  // namespace
}  // namespace moatline::netlink
