#include "internal/host_protection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"

namespace moatline::fleet {
namespace {

Member cover(std::string_view payload) {
  auto entry = EntryOf(payload);
  EXPECT_TRUE(entry.ok()) << payload;
  return CoverOf(*entry);
}

// The reason `payload` is refused, or "" when it may be blocked.
std::string refusal(HostProtection& p, std::string_view payload) {
  auto hit = p.Check(cover(payload));
  return hit ? hit->why : "";
}

TEST(FixedProtections, HoldBaseAndNeverBlockOrNameTheBadValue) {
  auto p = FixedProtections("198.51.100.0/24, 2001:db8:10::/48");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::vector<std::string> texts;
  for (const Protection& e : p->All()) texts.push_back(e.net.Text() + " " + e.why);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "127.0.0.0/8 loopback", "::1 loopback", "0.0.0.0 the unspecified address",
                       ":: the unspecified address", "198.51.100.0/24 MOATLINE_NEVER_BLOCK",
                       "2001:db8:10::/48 MOATLINE_NEVER_BLOCK"}));

  auto bad = FixedProtections("198.51.100.0/24,10.0.0.1/\"x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            R"(invalid MOATLINE_NEVER_BLOCK value "198.51.100.0/24,10.0.0.1/\"x": )"
            R"(bad prefix length in "10.0.0.1/\"x")");
}

TEST(HostProtection, RedisAddressesNotedFromAnyThreadAreProtected) {
  HostProtection p(FixedProtections("").value(), std::nullopt);
  EXPECT_EQ(refusal(p, "198.18.0.1"), "");
  std::thread([&] {
    std::vector<asio::ip::address> found = {asio::ip::make_address("198.18.0.1"),
                                            asio::ip::make_address("2001:db8:7::1")};
    p.NoteRedisAddresses(found, "Redis server redis.example:6379");
  }).join();
  EXPECT_EQ(refusal(p, "198.18.0.1"), "Redis server redis.example:6379");
  EXPECT_EQ(refusal(p, "198.18.0.0/16"), "Redis server redis.example:6379");
  EXPECT_EQ(refusal(p, "2001:db8:7::99"), "Redis server redis.example:6379");
  EXPECT_EQ(refusal(p, "198.18.0.2"), "");
  EXPECT_EQ(refusal(p, "127.0.0.2"), "loopback");
  // Noting an address again keeps one entry.
  netaddr::Addr again = netaddr::ParseAddr("198.18.0.1").value();
  p.NoteRedisAddresses(std::span(&again, 1), "Redis server redis.example:6379");
  EXPECT_EQ(p.Snapshot().All().size(), 4u + 2u);
}

TEST(HostProtection, RedisEndpointGivenAsAnAddressIsProtectedWithoutALookup) {
  struct Case {
    const char* address;
    const char* payload;
    const char* why;
  };
  const Case cases[] = {
      {"198.18.0.1:6379", "198.18.0.1", "Redis server 198.18.0.1:6379"},
      {"[2001:db8:7::1]:6379", "2001:db8:7::5", "Redis server [2001:db8:7::1]:6379"},
      {"redis.example:6379", "198.18.0.1", ""},
      {"/run/redis/redis.sock", "198.18.0.1", ""},
      {"198.18.0.1", "198.18.0.1", ""},  // no port: the client cannot dial it either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    HostProtection p(FixedProtections("").value(), std::nullopt);
    p.NoteRedisEndpoint(c.address);
    EXPECT_EQ(refusal(p, c.payload), c.why);
  }
}

TEST(HostProtection, FollowsThisHostsAddressesAsTheyChange) {
  testsupport::NetworkNamespace ns;
  ASSERT_TRUE(ns.Created()) << ns.SetupError();
  ASSERT_EQ(ns.Shell("ip link add mlt0 type veth peer name mlt0p && ip link set mlt0p up && ip link set mlt0 up").status, 0);
  std::optional<Result<netlink::AddressCache>> cache;
  ASSERT_TRUE(ns.RunInside([&] { cache.emplace(netlink::AddressCache::Open()); }));
  ASSERT_TRUE(cache->ok()) << cache->error().Message();
  HostProtection p(FixedProtections("").value(), std::nullopt);
  p.AttachInterfaces(std::move(cache->value()));

  EXPECT_EQ(refusal(p, "198.18.9.1"), "");
  ASSERT_EQ(ns.Shell("ip addr add 198.18.9.1/24 dev mlt0 && "
                     "ip addr add 2001:db8:9::1/64 dev mlt0 nodad")
                .status,
            0);
  // IPv4 addresses carry the interface's name as their label.
  EXPECT_EQ(refusal(p, "198.18.9.1"), "this host's address (mlt0)");
  EXPECT_EQ(refusal(p, "128.0.0.0/1"), "this host's address (mlt0)");
  // Only the address itself: its neighbours stay blockable.
  EXPECT_EQ(refusal(p, "198.18.9.2"), "");
  // IPv6 addresses have no label; a check names no interface by a lookup.
  EXPECT_EQ(refusal(p, "2001:db8:9::77").rfind("this host's address (interface ", 0), 0u);

  ASSERT_EQ(ns.Shell("ip addr del 198.18.9.1/24 dev mlt0 && ip addr del 2001:db8:9::1/64 dev mlt0")
                .status,
            0);
  EXPECT_EQ(refusal(p, "198.18.9.1"), "");
  EXPECT_EQ(refusal(p, "2001:db8:9::77"), "");
}

}  // namespace
}  // namespace moatline::fleet
