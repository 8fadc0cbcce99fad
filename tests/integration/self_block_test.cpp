// Two web hosts and a Redis host, each a network namespace, joined by veth
// pairs to a bridge on the Redis host (198.18.0.0/24: Redis at .1, the web
// hosts at .2 and .3), with the drop rules the deployment guide gives. A
// local user of one web host asks for blocks that would cover every IPv4
// address or the Redis server; every host refuses them, still reaches Redis
// and still enforces the ordinary block that follows.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_env.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace moatline::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr char kRedisAddress[] = "198.18.0.1";

struct WebHost {
  NetworkNamespace ns;
  std::string address;
  std::unique_ptr<Process> daemon;

  bool inSet(const std::string& entry) const {
    return ns.Run({"ipset", "test", "blackhole4", entry}).status == 0;
  }
};

class SelfBlockTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redisHost_.Created()) << redisHost_.SetupError();
    ASSERT_EQ(redisHost_
                  .Shell("ip link add mltbr0 type bridge && ip link set mltbr0 up && "
                         "ip addr add 198.18.0.1/24 dev mltbr0")
                  .status,
              0);
    for (int i = 0; i < 2; ++i) {
      auto host = std::make_unique<WebHost>();
      ASSERT_TRUE(host->ns.Created()) << host->ns.SetupError();
      host->address = "198.18.0." + std::to_string(i + 2);
      std::string peer = "mltp" + std::to_string(i);
      // The documented sets and drop rules (raw PREROUTING, loopback first).
      auto r = host->ns.Shell(
          "ip link add mlt0 type veth peer name " + peer + " netns " + redisHost_.Name() +
          " && ip addr add " + host->address + "/24 dev mlt0 && ip link set mlt0 up"
          " && ipset create blackhole4 hash:net family inet"
          " && ipset create blackhole6 hash:net family inet6"
          " && iptables -t raw -A PREROUTING -i lo -j ACCEPT"
          " && iptables -t raw -A PREROUTING -m set --match-set blackhole4 src -j DROP"
          " && ip6tables -t raw -A PREROUTING -i lo -j ACCEPT"
          " && ip6tables -t raw -A PREROUTING -m set --match-set blackhole6 src -j DROP");
      ASSERT_EQ(r.status, 0) << r.output;
      ASSERT_EQ(redisHost_.Shell("ip link set " + peer + " master mltbr0 up").status, 0);
      hosts_.push_back(std::move(host));
    }
    std::vector<std::string> argv = redisHost_.ExecPrefix();
    for (const char* a : {"redis-server", "--bind", kRedisAddress, "--port", "6379", "--save", "",
                          "--appendonly", "no", "--protected-mode", "no"}) {
      argv.push_back(a);
    }
    redis_ = Process::Start(argv);
    ASSERT_NE(redis_, nullptr);
    ASSERT_TRUE(redis_->WaitForOutput("Ready to accept connections", 20s)) << redis_->Output();
    for (auto& host : hosts_) {
      std::vector<std::string> cmd = host->ns.ExecPrefix();
      cmd.push_back(FIREWALL_BIN);
      host->daemon = Process::Start(cmd, {{"REDIS_HOST", std::string(kRedisAddress) + ":6379"}},
                                    kRedisVariables);
      ASSERT_NE(host->daemon, nullptr);
      ASSERT_TRUE(host->daemon->WaitForOutput(kRunning, 30s)) << host->daemon->Output();
    }
    ASSERT_TRUE(waitForSubscribers(2));
  }

  bool waitForSubscribers(int n) {
    for (int i = 0; i < 400; ++i) {
      auto r = redisHost_.Run({"redis-cli", "-h", kRedisAddress, "pubsub", "numsub", "blackhole"});
      if (r.status == 0 && r.output == "blackhole\n" + std::to_string(n) + "\n") return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // A block request through `host`'s endpoint, as its proxy sends one.
  void requestBlock(const WebHost& host, const std::string& address) {
    auto r = host.ns.Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                          "30", "-H", "X-Real-IP: " + address, "http://127.0.0.1:1621/"});
    EXPECT_EQ(r.output, "444") << address;
  }

  NetworkNamespace redisHost_;
  std::vector<std::unique_ptr<WebHost>> hosts_;
  std::unique_ptr<Process> redis_;
};

TEST_F(SelfBlockTest, BlocksCoveringAHostOrItsRedisAreRefusedAndLaterBlocksStillArrive) {
  const std::vector<std::string> dangerous = {"0.0.0.0/1", "128.0.0.0/1", kRedisAddress};
  for (const std::string& a : dangerous) requestBlock(*hosts_[0], a);
  for (auto& host : hosts_) {
    SCOPED_TRACE(host->address);
    for (const std::string& a : dangerous) {
      EXPECT_TRUE(host->daemon->WaitForOutput(" Unable to block " + a + "\n", 20s))
          << host->daemon->Output();
      EXPECT_FALSE(host->inSet(a));
    }
  }

  // Redis is still reachable from every host: an ordinary block from the
  // second host lands everywhere.
  requestBlock(*hosts_[1], "203.0.113.7");
  for (auto& host : hosts_) {
    SCOPED_TRACE(host->address);
    EXPECT_TRUE(host->daemon->WaitForOutput(" 203.0.113.7 was blocked\n", 20s))
        << host->daemon->Output();
    EXPECT_TRUE(host->inSet("203.0.113.7"));
  }
  EXPECT_TRUE(waitForSubscribers(2));
}

}  // namespace
}  // namespace moatline::testsupport
