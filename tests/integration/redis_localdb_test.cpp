// The shared client as start-up gets it: DBWithContext in a process of its
// own (localdb_probe), with the settings in its environment. Covers the
// abort report and exit status of each start-up failure, the default
// address localhost:6379 (inside a network namespace of the test's own, where
// that port is free), the one client kept for later calls, and the hook told
// the addresses its lookups found.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/fake_redis.h"
#include "tests/support/daemon_env.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace moatline {
namespace {

using namespace std::chrono_literals;
using testsupport::CountOf;
using testsupport::FakeRedis;
using testsupport::kRedisVariables;
using testsupport::Process;
using testsupport::RedisServer;
using Args = FakeRedis::Args;


struct Outcome {
  int exitStatus = -1;  // -1: still running after the bound, or killed
  std::string output;
};

// Runs the probe with exactly these Redis variables (the others unset).
Outcome runProbe(const std::map<std::string, std::string>& env,
                 std::chrono::milliseconds bound = 30s,
                 const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(LOCALDB_PROBE);
  auto p = Process::Start(argv, env, kRedisVariables);
  EXPECT_NE(p, nullptr);
  if (!p) return {};
  auto status = p->Wait(bound);
  Outcome o;
  o.output = p->Output();
  if (status && WIFEXITED(*status)) o.exitStatus = WEXITSTATUS(*status);
  if (!status) ADD_FAILURE() << "the probe still runs after " << bound.count() << " ms";
  return o;
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(LocalDbStartupTest, InvalidDatabaseEndsStartUpBeforeAnyConnection) {
  auto fake = FakeRedis::StartTcp();
  ASSERT_TRUE(fake.ok());
  for (const std::string value : {" 3", "3 ", "word", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    Outcome o = runProbe({{"REDIS_HOST", (*fake)->Address()}, {"REDIS_DATABASE", value}});
    EXPECT_EQ(o.exitStatus, 2);
    const char* reason = value == "99999999999999999999" ? "value out of range" : "invalid syntax";
    EXPECT_EQ(o.output.substr(0, o.output.find("\n\n") + 2),
              "panic: invalid REDIS_DATABASE value \"" + value +
                  "\": strconv.ParseInt: parsing \"" + value + "\": " + reason + "\n\n")
        << o.output;
    EXPECT_EQ((*fake)->ConnectionCount(), 0u);
  }
}

TEST(LocalDbStartupTest, RefusedStartUpShowsTheServerTextWithoutRetrying) {
  RedisServer::Config cfg;
  cfg.args = {"--requirepass", "s3cret"};
  cfg.password = "s3cret";
  auto server = RedisServer::Start(cfg);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* line;
  };
  const Case cases[] = {
      {"wrong password",
       {{"REDIS_PASSWORD", "wrong"}},
       "panic: failed to connect to Redis: WRONGPASS invalid username-password pair or user is "
       "disabled."},
      {"password missing",
       {},
       "panic: failed to connect to Redis: NOAUTH Authentication required."},
      {"database out of range",
       {{"REDIS_PASSWORD", "s3cret"}, {"REDIS_DATABASE", "16"}},
       "panic: failed to connect to Redis: ERR DB index is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["REDIS_HOST"] = (*server)->Address();
    int64_t before = std::stoll((*server)->Info("total_connections_received"));
    Outcome o = runProbe(env);
    EXPECT_EQ(o.exitStatus, 2);
    EXPECT_EQ(firstLine(o.output), c.line) << o.output;
    EXPECT_EQ(o.output.find("failed to dial"), std::string::npos);
    // One connection of the probe, one of the INFO.
    EXPECT_EQ(std::stoll((*server)->Info("total_connections_received")) - before, 2);
  }
}

TEST(LocalDbStartupTest, VerifiedClientIsKeptForLaterCalls) {
  RedisServer::Config cfg;
  cfg.unixSocket = true;
  auto server = RedisServer::Start(cfg);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  Outcome o = runProbe({{"REDIS_HOST", (*server)->SocketPath()}, {"REDIS_DATABASE", "+3"}});
  EXPECT_EQ(o.exitStatus, 0) << o.output;
  EXPECT_EQ(o.output, "verified\n");
}

TEST(LocalDbStartupTest, AddressesOfTheServerReachTheProcessHook) {
  auto server = RedisServer::Start({});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  struct Case {
    const char* name;
    std::string host;
    std::string want;
  } cases[] = {
      {"IP literal", (*server)->Address(), "verified\nresolved: 127.0.0.1\n"},
      {"name from the hosts file", "localhost:" + std::to_string((*server)->Port()), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{LOCALDB_PROBE, "--resolved"};
    auto p = Process::Start(argv, {{"REDIS_HOST", c.host}}, kRedisVariables);
    ASSERT_NE(p, nullptr);
    auto status = p->Wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p->Output();
    if (!c.want.empty()) {
      EXPECT_EQ(p->Output(), c.want);
    } else {
      // "localhost" gives the IPv4 loopback, and the IPv6 one where the
      // hosts file names it too.
      EXPECT_NE(p->Output().find("resolved:"), std::string::npos);
      EXPECT_NE(p->Output().find(" 127.0.0.1"), std::string::npos) << p->Output();
    }
  }
}

// The default address: localhost:6379 inside a namespace of this test,
// relayed to the fake peer on the host's loopback.
class Relay {
 public:
  Relay(const testsupport::NetworkNamespace& ns, uint16_t port, uint16_t target) : target_(target) {
    ns.RunInside([&] {
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::listen(listen_, 8) != 0) {
        ::close(listen_);
        listen_ = -1;
      }
    });
    if (listen_ >= 0) thread_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }
  bool Listening() const { return listen_ >= 0; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int inner = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (inner < 0) continue;
      // Made on this thread, so in the host's namespace.
      int outer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(outer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(inner);
        ::close(outer);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(inner);
      fds_.push_back(outer);
      pumps_.emplace_back(pump, inner, outer);
      pumps_.emplace_back(pump, outer, inner);
    }
  }
  static void pump(int from, int to) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  uint16_t target_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

TEST(LocalDbStartupTest, NothingSetTalksToLocalhost6379) {
  testsupport::NetworkNamespace ns;
  ASSERT_TRUE(ns.Created()) << ns.SetupError();
  auto fake = FakeRedis::StartTcp();
  ASSERT_TRUE(fake.ok());
  Relay relay(ns, 6379, (*fake)->Port());
  ASSERT_TRUE(relay.Listening());
  Outcome o = runProbe({}, 30s, ns.ExecPrefix());
  EXPECT_EQ(o.exitStatus, 0) << o.output;
  EXPECT_EQ(o.output, "verified\n");
  ASSERT_EQ((*fake)->ConnectionCount(), 1u);
  EXPECT_EQ((*fake)->Commands(0),
            (std::vector<Args>{
                {"hello", "3"},
                {"client", "maint_notifications", "on", "moving-endpoint-type", "internal-fqdn"},
                {"client", "setinfo", "LIB-NAME", "moatline-redis"},
                {"client", "setinfo", "LIB-VER", "1.0.0"},
                {"ping"}}));
}

TEST(LocalDbStartupTest, NothingListeningEndsStartUpAfterEveryAttempt) {
  // With the fixed timings: 11 attempts, one dial cycle of 5 attempts and
  // one log line each, about 25 s of back-off in between.
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::FreeTcpPort());
  const std::string refused = "dial tcp " + address + ": connect: connection refused";
  Outcome o = runProbe({{"REDIS_HOST", address}}, 90s);
  EXPECT_EQ(o.exitStatus, 2);
  EXPECT_EQ(CountOf(o.output,
                    "redis: connection pool: failed to dial after 5 attempts: " + refused + "\n"),
            11u)
      << o.output;
  EXPECT_EQ(CountOf("\n" + o.output, "\nredis: "), 11u) << o.output;  // no other client line
  size_t panic = o.output.find("panic: ");
  ASSERT_NE(panic, std::string::npos);
  EXPECT_EQ(o.output.substr(panic, o.output.find('\n', panic) - panic),
            "panic: failed to connect to Redis: " + refused);
}

}  // namespace
}  // namespace moatline
