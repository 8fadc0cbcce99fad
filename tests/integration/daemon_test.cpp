// The daemon as operators run it: spawned with default signal dispositions
// inside a network namespace of the test's own (its own loopback, port 1621
// and kernel IP sets), reaching a real redis-server over a Unix socket.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_redis.h"
#include "tests/support/daemon_env.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace moatline::testsupport {
namespace {

using namespace std::chrono_literals;


// The messages of process-logger lines, without their time stamps
// ("2026/01/05 07:03:09 "). Other lines (reports, sanitizer output) stay whole.
std::vector<std::string> messages(const std::string& output) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(pos, end - pos);
    if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
      line = line.substr(20);
    }
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

bool hasMessage(const std::string& output, const std::string& message) {
  for (const auto& m : messages(output)) {
    if (m == message) return true;
  }
  return false;
}

// One web host: a namespace with its two sets and, once started, a daemon.
struct Host {
  NetworkNamespace ns;
  std::unique_ptr<Process> daemon;

  explicit Host(bool withSets = true) {
    EXPECT_TRUE(ns.Created()) << ns.SetupError();
    if (withSets) {
      EXPECT_EQ(ns.Run({"ipset", "create", "blackhole4", "hash:net", "family", "inet"}).status, 0);
      EXPECT_EQ(ns.Run({"ipset", "create", "blackhole6", "hash:net", "family", "inet6"}).status,
                0);
    }
  }

  void start(const std::map<std::string, std::string>& env,
             const std::vector<std::string>& launcher = {},
             const std::string& binary = FIREWALL_BIN) {
    std::vector<std::string> argv = ns.ExecPrefix();
    argv.insert(argv.end(), launcher.begin(), launcher.end());
    argv.push_back(binary);
    daemon = Process::Start(argv, env, kRedisVariables);
    ASSERT_NE(daemon, nullptr);
  }

  bool inSet(const std::string& set, const std::string& entry) const {
    return ns.Run({"ipset", "test", set, entry}).status == 0;
  }

  // curl inside the namespace; returns the status code ("444").
  std::string request(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:1621/");
    return ns.Run(argv).output;
  }
};

size_t outcomes(const std::string& output) {
  size_t n = 0;
  for (const auto& m : messages(output)) {
    if (m.rfind("Unable to block ", 0) == 0 ||
        (m.size() >= 12 && m.compare(m.size() - 12, 12, " was blocked") == 0)) {
      ++n;
    }
  }
  return n;
}

bool waitForOutcomes(const Host& host, size_t n) {
  for (int i = 0; i < 400; ++i) {
    if (outcomes(host.daemon->Output()) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A client connection to 127.0.0.1:1621 made inside `ns`; -1 on failure.
// Reads on it give up after `timeout`.
int connectEndpoint(const NetworkNamespace& ns, std::chrono::seconds timeout) {
  int fd = -1;
  ns.RunInside([&fd, timeout] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1621);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

// Sends a block request for `address` on an open connection and returns the
// answer's head ("" when none came).
std::string blockOn(int fd, const std::string& address) {
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Real-IP: " + address + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string head;
  char buf[512];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

class DaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    RedisServer::Config config;
    config.unixSocket = true;
    auto started = RedisServer::Start(config);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    redis = std::move(started.value());
  }

  std::map<std::string, std::string> env() const { return {{"REDIS_HOST", redis->SocketPath()}}; }

  std::unique_ptr<Host> startHost() {
    auto host = std::make_unique<Host>();
    host->start(env());
    EXPECT_TRUE(host->daemon->WaitForOutput(kRunning, 20s)) << host->daemon->Output();
    return host;
  }

  // Waits until `n` subscriptions to "blackhole" exist.
  void waitForSubscribers(int64_t n) {
    for (int i = 0; i < 400; ++i) {
      auto r = redis->Command({"pubsub", "numsub", "blackhole"});
      if (r.ok() && r->elements.size() == 2 && r->elements[1].integer >= n) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "subscribers never reached " << n;
  }

  // The connections the server has accepted so far, this one included
  // (each command of the test's own opens one).
  int64_t connectionsReceived() {
    auto r = redis->Command({"info", "stats"});
    if (!r.ok()) return -1;
    std::string text = r->str;
    size_t at = text.find("total_connections_received:");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + 27));
  }

  void publish(const std::string& payload) {
    auto r = redis->Command({"publish", "blackhole", payload});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  std::unique_ptr<RedisServer> redis;
};

TEST_F(DaemonTest, PublishedAddressesLandInTheNamespacesKernelSets) {
  auto host = startHost();
  waitForSubscribers(1);
  struct Case {
    std::string payload, set, member, line;
  } cases[] = {
      {"203.0.113.7", "blackhole4", "203.0.113.7", "203.0.113.7 was blocked"},
      {"10.1.2.3/8", "blackhole4", "10.200.0.1", "10.1.2.3/8 was blocked"},
      {"2001:db8::1", "blackhole6", "2001:db8::ffff", "2001:db8::1 was blocked"},
      // Its /64 is ::/64, which holds this host's ::1: refused.
      {"::ffff:192.0.2.1", "", "", "Unable to block ::ffff:192.0.2.1"},
      {"127.0.0.1", "", "", "Unable to block 127.0.0.1"},
      {"192.0.2.1:80", "", "", "Unable to block 192.0.2.1:80"},
      {"", "", "", "Unable to block "},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    publish(c.payload);
    ++n;
    // Each payload gives exactly one outcome line, in order.
    ASSERT_TRUE(waitForOutcomes(*host, n)) << host->daemon->Output();
    EXPECT_TRUE(hasMessage(host->daemon->Output(), c.line)) << host->daemon->Output();
    if (!c.set.empty()) {
      EXPECT_TRUE(host->inSet(c.set, c.member));
    }
  }
  EXPECT_FALSE(host->inSet("blackhole4", "192.0.2.1"));
}

TEST_F(DaemonTest, BlockRequestIsAnswered444AndReachesTheKernelSet) {
  auto host = startHost();
  waitForSubscribers(1);
  EXPECT_EQ(host->request({"-H", "X-Real-IP: 198.51.100.9"}), "444");
  ASSERT_TRUE(host->daemon->WaitForOutput("198.51.100.9 was blocked\n", 10s))
      << host->daemon->Output();
  std::string out = host->daemon->Output();
  EXPECT_TRUE(hasMessage(out, "All firewalls was notified about blocking 198.51.100.9 ip address"));
  EXPECT_TRUE(host->inSet("blackhole4", "198.51.100.9"));

  // A HEAD request on another path is published the same way.
  EXPECT_EQ(host->request({"-I", "-H", "x-real-ip: 2001:db8:5::7"}), "444");
  ASSERT_TRUE(host->daemon->WaitForOutput("2001:db8:5::7 was blocked\n", 10s));
  EXPECT_TRUE(host->inSet("blackhole6", "2001:db8:5::1"));
}

TEST_F(DaemonTest, RequestsTheServerAnswersItselfPublishNothing) {
  auto host = startHost();
  waitForSubscribers(1);
  // An unclean path is redirected, "*" is answered by the server, a bad
  // request is refused: none of them reaches the handler.
  auto curl = [&host](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "10", "-H", "X-Real-IP: 192.0.2.250"};
    argv.insert(argv.end(), args.begin(), args.end());
    return host->ns.Run(argv).output;
  };
  EXPECT_EQ(curl({"--path-as-is", "http://127.0.0.1:1621/a/../b"}), "301");
  EXPECT_EQ(curl({"http://127.0.0.1:1621//double"}), "301");
  EXPECT_EQ(curl({"-X", "OPTIONS", "--request-target", "*", "http://127.0.0.1:1621"}), "200");
  EXPECT_EQ(curl({"-H", "Bad Name: x", "http://127.0.0.1:1621/"}), "400");
  // Then one handled request: the only publish, the only block.
  EXPECT_EQ(host->request({"-H", "X-Real-IP: 192.0.2.251"}), "444");
  ASSERT_TRUE(host->daemon->WaitForOutput("192.0.2.251 was blocked\n", 10s));
  std::string out = host->daemon->Output();
  EXPECT_EQ(CountOf(out, "All firewalls was notified"), 1u) << out;
  EXPECT_EQ(CountOf(out, "was blocked"), 1u) << out;
  EXPECT_EQ(out.find("192.0.2.250"), std::string::npos) << out;
  EXPECT_FALSE(host->inSet("blackhole4", "192.0.2.250"));
}

TEST_F(DaemonTest, OneBlockReachesEveryHostOfTheGroup) {
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(startHost());
  waitForSubscribers(3);
  EXPECT_EQ(hosts[1]->request({"-H", "X-Real-IP: 192.0.2.77"}), "444");
  for (auto& h : hosts) {
    EXPECT_TRUE(h->daemon->WaitForOutput("192.0.2.77 was blocked\n", 10s)) << h->daemon->Output();
    EXPECT_TRUE(h->inSet("blackhole4", "192.0.2.77"));
  }
}

TEST_F(DaemonTest, IdleConnectionsAtTheDescriptorLimitLeaveRedisItsDescriptors) {
  // The optimised daemon: the sanitizers check types with a pipe of their
  // own, which a process with no free descriptor cannot open, so the
  // sanitized daemon would abort where this test puts it.
  ASSERT_EQ(::access(FIREWALL_OPTIMISED_BIN, X_OK), 0)
      << FIREWALL_OPTIMISED_BIN << " is missing: scripts/build release";
  // 128 descriptors at most, soft and hard alike, so raising the soft limit
  // gains nothing: only the reserve keeps descriptors for Redis.
  Host host;
  host.start(env(), {"prlimit", "--nofile=128:128"}, FIREWALL_OPTIMISED_BIN);
  ASSERT_TRUE(host.daemon->WaitForOutput(kRunning, 20s)) << host.daemon->Output();
  waitForSubscribers(1);

  // One connection for block requests later on, served before the flood.
  int client = connectEndpoint(host.ns, 60s);
  ASSERT_GE(client, 0);
  EXPECT_EQ(blockOn(client, "192.0.2.31").rfind("HTTP/1.1 444 ", 0), 0u);
  ASSERT_TRUE(host.daemon->WaitForOutput("192.0.2.31 was blocked\n", 10s))
      << host.daemon->Output();

  // Far more idle connections than descriptors: the accept loop runs out
  // and backs off, its waiting connections queued in the listener.
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = connectEndpoint(host.ns, 1s);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 300u);
  EXPECT_TRUE(host.daemon->WaitForOutput(
      "http: Accept error: accept tcp 127.0.0.1:1621: accept4: too many open files; retrying in",
      20s))
      << host.daemon->Output();

  // Redis goes away for longer than the accept loop's longest pause, so the
  // loop tries again while the Redis connections' descriptors are closed,
  // and comes back: every Redis connection is dialled anew while the idle
  // connections still wait.
  redis->Stop();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(redis->Restart().ok());
  std::string before = host.daemon->Output();
  bool subscribed = false;
  for (int i = 0; i < 300 && !subscribed; ++i) {
    auto r = redis->Command({"pubsub", "numsub", "blackhole"});
    subscribed = r.ok() && r->elements.size() == 2 && r->elements[1].integer >= 1;
    if (!subscribed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(subscribed) << host.daemon->Output();

  // A block request publishes through a new pooled connection and comes
  // back through the new subscription.
  EXPECT_EQ(blockOn(client, "192.0.2.32").rfind("HTTP/1.1 444 ", 0), 0u);
  EXPECT_TRUE(host.daemon->WaitForOutput("192.0.2.32 was blocked\n", 10s))
      << host.daemon->Output();
  EXPECT_TRUE(host.inSet("blackhole4", "192.0.2.32"));
  EXPECT_EQ(host.daemon->Output().find("Unable to publish message", before.size()),
            std::string::npos)
      << host.daemon->Output();

  for (int fd : idle) ::close(fd);
  ::close(client);
}

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Clients that send part of a request and reset, end or half-close their
// connection, a few hundred at a time: the daemon gives every socket back.
TEST_F(DaemonTest, ConnectionsThatEndMidRequestGiveTheirDescriptorsBack) {
  auto host = startHost();
  waitForSubscribers(1);
  const pid_t pid = host->daemon->Pid();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Real-IP: 198.51.100.7\r\n\r\n";
  const size_t before = openDescriptors(pid);
  enum class Ending { kReset, kClose, kHalfClose };
  std::vector<int> halfClosed;
  for (Ending e : {Ending::kReset, Ending::kClose, Ending::kHalfClose}) {
    for (size_t i = 0; i < 100; ++i) {
      int fd = connectEndpoint(host->ns, 5s);
      ASSERT_GE(fd, 0);
      const size_t cut = 1 + i % (request.size() - 1);
      ASSERT_EQ(::send(fd, request.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
      if (e == Ending::kReset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      if (e == Ending::kHalfClose) {
        ::shutdown(fd, SHUT_WR);
        halfClosed.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  for (int i = 0; i < 500 && openDescriptors(pid) > before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(openDescriptors(pid), before);
  for (int fd : halfClosed) ::close(fd);
  EXPECT_EQ(host->request({"-H", "X-Real-IP: 198.51.100.8"}), "444");
}

// Many connections send long, never-ending heads: the daemon holds only a
// bounded part of them (its reads of the others wait) and goes on answering
// block requests on new connections.
TEST_F(DaemonTest, SlowHeadsLeaveBlockRequestsAnswered) {
  auto host = startHost();
  waitForSubscribers(1);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(256 << 10, 'a');
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    int fd = connectEndpoint(host->ns, 5s);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // As much of each head as the daemon and the kernel take within a bound.
  std::vector<size_t> sent(slow.size(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool progress = true;
  while (progress && std::chrono::steady_clock::now() < deadline) {
    progress = false;
    for (size_t i = 0; i < slow.size(); ++i) {
      if (sent[i] == head.size()) continue;
      ssize_t n = ::send(slow[i], head.data() + sent[i], head.size() - sent[i],
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent[i] += static_cast<size_t>(n);
        progress = true;
      }
    }
    if (!progress) std::this_thread::sleep_for(100ms), progress = true;
    if (std::all_of(sent.begin(), sent.end(), [&](size_t n) { return n == head.size(); })) break;
  }
  int client = connectEndpoint(host->ns, 30s);
  ASSERT_GE(client, 0);
  EXPECT_EQ(blockOn(client, "192.0.2.41").rfind("HTTP/1.1 444 ", 0), 0u) << host->daemon->Output();
  EXPECT_TRUE(host->daemon->WaitForOutput("192.0.2.41 was blocked\n", 10s))
      << host->daemon->Output();
  ::close(client);
  for (int fd : slow) ::close(fd);
}

TEST_F(DaemonTest, TerminationAndInterruptEndItAtOnceWithoutALine) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto host = startHost();
    waitForSubscribers(1);
    std::string before = host->daemon->Output();
    host->daemon->Signal(sig);
    auto status = host->daemon->Wait(10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), sig);
    EXPECT_EQ(host->daemon->Output(), before);
  }
}

TEST_F(DaemonTest, TakenPortLogsRunningThenTheListenErrorAndExitsWithOne) {
  Host host;
  int fd = -1;
  ASSERT_TRUE(host.ns.RunInside([&fd] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1621);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
    }
  }));
  ASSERT_GE(fd, 0);
  host.start(env());
  auto status = host.daemon->Wait(30s);
  ::close(fd);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << host.daemon->Output();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  auto lines = messages(host.daemon->Output());
  ASSERT_GE(lines.size(), 2u) << host.daemon->Output();
  EXPECT_EQ(lines[0], "Moatline Firewall Manager is running\xE2\x80\xA6");
  EXPECT_EQ(lines[1], "listen tcp 127.0.0.1:1621: bind: address already in use");
}

TEST_F(DaemonTest, StartUpFailuresEndWithTheirReportAndStatus) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> launcher;
    int exitStatus;
    std::string firstLine;  // process-logger lines without their time stamps
  } cases[] = {
      {"database is a word",
       {{"REDIS_DATABASE", "three"}},
       {},
       2,
       "panic: invalid REDIS_DATABASE value \"three\": strconv.ParseInt: parsing \"three\": "
       "invalid syntax"},
      {"never-block list holds a name",
       {{"MOATLINE_NEVER_BLOCK", "198.51.100.0/24, office.example"}},
       {},
       2,
       "panic: invalid MOATLINE_NEVER_BLOCK value \"198.51.100.0/24, office.example\": invalid "
       "IP address \"office.example\""},
      {"netlink refused",
       {},
       {NETLINK_REFUSED_EXEC},
       1,
       "Moatline Firewall Manager initialization error: protocol not supported"},
      // Last: the server asks for a password from here on.
      {"wrong password",
       {{"REDIS_PASSWORD", "not-the-password"}},
       {},
       2,
       "panic: failed to connect to Redis: WRONGPASS invalid username-password pair or user is "
       "disabled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "wrong password") {
      ASSERT_TRUE(redis->Command({"config", "set", "requirepass", "the-password"}).ok());
    }
    Host host(/*withSets=*/false);
    auto e = env();
    for (const auto& [k, v] : c.env) e[k] = v;
    int64_t dialsBefore = connectionsReceived();
    host.start(e, c.launcher);
    auto status = host.daemon->Wait(60s);
    ASSERT_TRUE(status.has_value());
    std::string out = host.daemon->Output();
    ASSERT_TRUE(WIFEXITED(*status)) << out;
    EXPECT_EQ(WEXITSTATUS(*status), c.exitStatus) << out;
    auto lines = messages(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.firstLine) << out;
    if (c.exitStatus == 2) {
      // The report: the error line, an empty line, the failing task.
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[1], "");
      EXPECT_EQ(lines[2].rfind("task ", 0), 0u) << lines[2];
      EXPECT_EQ(out.find(kRunning), std::string::npos);
    }
    // A malformed setting ends start-up before Redis is dialled: the one
    // new connection is the count's own.
    if (c.name == "database is a word" || c.name.rfind("never-block", 0) == 0) {
      EXPECT_EQ(connectionsReceived(), dialsBefore + 1);
    }
  }
}

// Peak resident memory of process `pid` in KiB (VmHWM), or -1.
long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(DaemonMemoryTest, PeakMemoryStaysBoundedWhateverRedisSends) {
  // The optimised daemon: the sanitizers' shadow memory would dwarf what
  // is measured.
  ASSERT_EQ(::access(FIREWALL_OPTIMISED_BIN, X_OK), 0)
      << FIREWALL_OPTIMISED_BIN << " is missing: scripts/build release";
  char dir[] = "/tmp/fwt-flood-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/redis.sock";
  auto started = FakeRedis::StartUnix(path);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::unique_ptr<FakeRedis> fake = std::move(started.value());
  // Every PUBLISH is answered with an array of 2^32 - 1 nulls, as many as
  // fit in the server's write; the subscription gets a push frame of as
  // many, 24 MiB of them.
  std::string nulls;
  for (int i = 0; i < 200000; ++i) nulls += "_\r\n";
  fake->SetHandler([nulls](size_t, const FakeRedis::Args& cmd) {
    if (cmd[0] == "publish") return FakeRedis::Action::Reply("*4294967295\r\n" + nulls);
    return FakeRedis::Action::Default();
  });
  Host host;
  host.start({{"REDIS_HOST", path}}, {}, FIREWALL_OPTIMISED_BIN);
  ASSERT_TRUE(host.daemon->WaitForOutput(kRunning, 20s)) << host.daemon->Output();
  size_t subscribed = 0;
  bool found = false;
  for (int i = 0; i < 400 && !found; ++i) {
    for (const auto& r : fake->AllCommands()) {
      if (r.command[0] == "subscribe") {
        subscribed = r.conn;
        found = true;
      }
    }
    if (!found) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(found);
  std::string flood = ">4294967295\r\n";
  for (int i = 0; i < 40; ++i) flood += nulls;  // 24 MiB
  ASSERT_TRUE(fake->Send(subscribed, flood));

  // Twenty block requests at once, one for each pooled connection.
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&host, i] {
      host.request({"-H", "X-Real-IP: 198.51.100." + std::to_string(i)});
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(host.daemon->WaitForOutput("Unable to publish message: ", 20s, 20))
      << host.daemon->Output();
  // The flooded subscription is replaced: a second SUBSCRIBE.
  bool resubscribed = false;
  for (int i = 0; i < 400 && !resubscribed; ++i) {
    size_t n = 0;
    for (const auto& r : fake->AllCommands()) n += r.command[0] == "subscribe";
    resubscribed = n >= 2;
    if (!resubscribed) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(resubscribed);
  long peak = peakKiB(host.daemon->Pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "peak resident memory " << peak << " KiB";
  RecordProperty("peak_kib", static_cast<int>(peak));
  std::printf("daemon peak resident memory under both floods: %ld KiB\n", peak);
  host.daemon.reset();
  fake.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace moatline::testsupport
