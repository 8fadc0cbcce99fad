#include "platform/redis/endpoint.h"

#include <gtest/gtest.h>

namespace moatline::redis {
namespace {

TEST(EndpointTypeTest, FollowsHostKindAndTls) {
  struct Case {
    const char* address;
    const char* plain;
    const char* tls;
  };
  const Case cases[] = {
      {"localhost:6379", "internal-fqdn", "internal-fqdn"},
      {"127.0.0.1:6379", "internal-ip", "internal-fqdn"},
      {"127.8.9.10:1", "internal-ip", "internal-fqdn"},
      {"10.1.2.3:6379", "internal-ip", "internal-fqdn"},
      {"172.16.0.1:6379", "internal-ip", "internal-fqdn"},
      {"172.31.255.255:6379", "internal-ip", "internal-fqdn"},
      {"172.32.0.1:6379", "external-ip", "external-fqdn"},
      {"192.168.1.1:6379", "internal-ip", "internal-fqdn"},
      {"169.254.1.1:6379", "internal-ip", "internal-fqdn"},
      {"203.0.113.7:6379", "external-ip", "external-fqdn"},
      {"8.8.8.8:6379", "external-ip", "external-fqdn"},
      {"[::1]:6379", "internal-ip", "internal-fqdn"},
      {"[fd00::1]:6379", "internal-ip", "internal-fqdn"},
      {"[fc00::1]:6379", "internal-ip", "internal-fqdn"},
      {"[fe80::1]:6379", "internal-ip", "internal-fqdn"},
      {"[2001:db8::1]:6379", "external-ip", "external-fqdn"},
      {"[::ffff:10.0.0.1]:6379", "internal-ip", "internal-fqdn"},
      {"[::ffff:8.8.8.8]:6379", "external-ip", "external-fqdn"},
      {"redis:6379", "internal-fqdn", "internal-fqdn"},
      {"REDIS.LOCAL:6379", "internal-fqdn", "internal-fqdn"},
      {"cache.internal:6379", "internal-fqdn", "internal-fqdn"},
      {"db.corp:1", "internal-fqdn", "internal-fqdn"},
      {"db.lan:1", "internal-fqdn", "internal-fqdn"},
      {"db.intranet:1", "internal-fqdn", "internal-fqdn"},
      {"db.private:1", "internal-fqdn", "internal-fqdn"},
      {"my.ip6-localhost:1", "internal-fqdn", "internal-fqdn"},
      {"redis.example.com:6379", "external-fqdn", "external-fqdn"},
      {"redis.example.localx:6379", "external-fqdn", "external-fqdn"},
      // Not host:port: the whole text is the host.
      {"10.0.0.1", "internal-ip", "internal-fqdn"},
      {"redis.example.com", "external-fqdn", "external-fqdn"},
      {"/run/redis/redis.sock", "external-fqdn", "external-fqdn"},
      {"/run/redis/socket", "internal-fqdn", "internal-fqdn"},
      {"::1", "internal-ip", "internal-fqdn"},
      // Leading zeros make no IP address.
      {"010.0.0.1:6379", "external-fqdn", "external-fqdn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(EndpointType(c.address, false), c.plain);
    EXPECT_EQ(EndpointType(c.address, true), c.tls);
  }
}

TEST(TlsServerNameTest, IsTheTextBeforeTheLastColon) {
  EXPECT_EQ(TlsServerName("redis.example.com:6380"), "redis.example.com");
  EXPECT_EQ(TlsServerName("10.0.0.1:6380"), "10.0.0.1");
  EXPECT_EQ(TlsServerName("[::1]:6380"), "[::1]");
  EXPECT_EQ(TlsServerName("redis"), "redis");
}

}  // namespace
}  // namespace moatline::redis
