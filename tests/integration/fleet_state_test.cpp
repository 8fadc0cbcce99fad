// The fleet's record in Redis end to end: hosts are network namespaces with
// their own sets (and, where the case needs them, daemons), a recorder runs
// as the service would, all reach one redis-server over a Unix socket.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_env.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace moatline::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr char kSets[] =
    "ipset create blackhole4 hash:net family inet maxelem 65536 && "
    "ipset create blackhole6 hash:net family inet6 maxelem 65536";

class FleetStateTest : public testing::Test {
 protected:
  void SetUp() override { startRedis({}); }

  void startRedis(std::vector<std::string> args) {
    RedisServer::Config config;
    config.unixSocket = true;
    config.args = std::move(args);
    auto started = RedisServer::Start(config);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    redis_ = std::move(started.value());
    envFile_ = redis_->Dir() + "/fleet.env";
    std::ofstream(envFile_) << "REDIS_HOST=" << redis_->SocketPath() << "\n";
  }

  struct Host {
    NetworkNamespace ns;
    std::unique_ptr<Process> daemon;
  };
  std::unique_ptr<Host> makeHost(const std::string& sets = kSets) {
    auto h = std::make_unique<Host>();
    EXPECT_TRUE(h->ns.Created()) << h->ns.SetupError();
    EXPECT_EQ(h->ns.Shell(sets).status, 0) << sets;
    return h;
  }
  // Starts the host's daemon and waits until it has subscribed.
  void startDaemon(Host& h) {
    std::vector<std::string> argv = h.ns.ExecPrefix();
    argv.push_back(FIREWALL_BIN);
    h.daemon = Process::Start(argv, {{"REDIS_HOST", redis_->SocketPath()}}, kRedisVariables);
    ASSERT_TRUE(h.daemon->WaitForOutput(kRunning, 20s)) << h.daemon->Output();
    ++subscribers_;
    waitForSubscribers();
  }
  std::unique_ptr<Process> startRecorder() {
    auto p = Process::Start({MOATLINECTL_BIN, "--env-file", envFile_, "record"}, {},
                            kRedisVariables);
    EXPECT_TRUE(p->WaitForOutput("recording blocks", 20s)) << p->Output();
    ++subscribers_;
    waitForSubscribers();
    return p;
  }
  void waitForSubscribers() {
    int64_t have = -1;
    for (int i = 0; i < 400; ++i) {
      auto r = redis_->Command({"pubsub", "numsub", "blackhole"});
      if (r.ok() && r->elements.size() == 2) have = r->elements[1].integer;
      if (have == subscribers_) return;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "subscribers stayed at " << have << ", not " << subscribers_;
  }

  CommandResult ctl(const Host& h, std::vector<std::string> args) {
    std::vector<std::string> argv = {MOATLINECTL_BIN, "--env-file", envFile_};
    argv.insert(argv.end(), args.begin(), args.end());
    return h.ns.Run(argv, {}, 120s);
  }

  // The members of one of the host's sets, as `ipset list` prints them.
  static std::set<std::string> members(const Host& h, const std::string& set) {
    CommandResult r = h.ns.Shell("ipset list " + set + " | sed '1,/^Members:/d' | cut -d' ' -f1");
    std::set<std::string> out;
    size_t pos = 0;
    while (pos < r.output.size()) {
      size_t end = r.output.find('\n', pos);
      if (end == std::string::npos) end = r.output.size();
      if (end > pos) out.insert(r.output.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }
  std::set<std::string> recorded(const std::string& key = "moatline:blocks") {
    auto r = redis_->Command({"zrange", key, "0", "-1"});
    std::set<std::string> out;
    if (r.ok()) {
      for (const auto& e : r->elements) out.insert(e.str);
    }
    return out;
  }
  int64_t serverMs() {
    auto r = redis_->Command({"time"});
    if (!r.ok() || r->elements.size() != 2) return 0;
    return std::stoll(r->elements[0].str) * 1000 + std::stoll(r->elements[1].str) / 1000;
  }
  // Writes members into the record as a recorder would, `agoMs` before now.
  void record(const std::vector<std::string>& members, int64_t agoMs = 0,
              const std::string& key = "moatline:blocks") {
    std::vector<std::string> args = {"zadd", key, "gt"};
    std::string score = std::to_string(serverMs() - agoMs);
    for (const std::string& m : members) {
      args.push_back(score);
      args.push_back(m);
    }
    auto r = redis_->Command(args);
    ASSERT_TRUE(r.ok() && !r->IsError()) << (r.ok() ? r->str : r.error().Message());
  }
  void publish(const std::vector<std::string>& payloads) {
    for (const std::string& p : payloads) {
      auto r = redis_->Command({"publish", "blackhole", p});
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (done()) return true;
    }
    return done();
  }

  static std::vector<std::string> addresses(int first, int count, const char* prefix = "10.20") {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) {
      out.push_back(std::string(prefix) + "." + std::to_string(i / 250) + "." +
                    std::to_string(i % 250 + 1));
    }
    return out;
  }
  static bool holdsAll(const std::set<std::string>& have, const std::vector<std::string>& want) {
    for (const std::string& w : want) {
      if (!have.count(w)) return false;
    }
    return true;
  }

  std::unique_ptr<RedisServer> redis_;
  std::string envFile_;
  int64_t subscribers_ = 0;
};

TEST_F(FleetStateTest, AHostThatJoinsLateHoldsEveryRecordedBlockAndEveryLaterOne) {
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(makeHost());
    startDaemon(*hosts.back());
  }
  auto recorder = startRecorder();
  std::vector<std::string> blocks = addresses(0, 1000);
  publish(blocks);
  // Neither the canary's addresses nor what the blocker refuses are recorded.
  publish({"203.0.113.200", "192.0.2.1:80", "10.9.9.9/8"});
  ASSERT_TRUE(waitFor([&] { return recorded().size() == 1001; })) << recorded().size();
  EXPECT_TRUE(holdsAll(recorded(), blocks));
  EXPECT_TRUE(recorded().count("10.0.0.0/8"));
  EXPECT_FALSE(recorded().count("203.0.113.200"));

  // The fourth host's start: sync, then the daemon.
  hosts.push_back(makeHost());
  Host& late = *hosts.back();
  CommandResult sync = ctl(late, {"sync", "--state-dir", redis_->Dir()});
  EXPECT_EQ(sync.status, 0) << sync.output;
  EXPECT_NE(sync.output.find("read 1001 recorded block(s)"), std::string::npos) << sync.output;
  EXPECT_NE(sync.output.find("added or refreshed 1001"), std::string::npos) << sync.output;
  EXPECT_NE(sync.output.find("lacking before     1001"), std::string::npos) << sync.output;
  EXPECT_TRUE(holdsAll(members(late, "blackhole4"), blocks));
  startDaemon(late);
  std::vector<std::string> later = addresses(1000, 20);
  publish(later);
  for (auto& h : hosts) {
    EXPECT_TRUE(waitFor([&] { return holdsAll(members(*h, "blackhole4"), later); }));
  }

  // The state of the completed sync, for monitoring and `--since last`.
  std::ifstream state(redis_->Dir() + "/sync.json");
  std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"since_ms\":0,\"read\":1001,\"added\":1001,\"expired\":0,\"unblocked\":0,"
                      "\"refused\":0,\"skipped\":0,\"lacking\":1001}"),
            std::string::npos)
      << text;

  // Doctor counts four hosts, not five subscribers, and sees the recorder.
  CommandResult doctor = ctl(late, {"--json", "doctor", "--expect", "4"});
  EXPECT_NE(doctor.output.find("5 subscriber(s) on \\\"blackhole\\\" (4 host(s), 1 recorder(s)), 4 "
                               "expected\",\"fix\":\"\""),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(doctor.output.find("1 recorder(s) alive, newest record"), std::string::npos)
      << doctor.output;

  recorder->Signal(SIGTERM);
  EXPECT_EQ(recorder->Wait(20s), 0) << recorder->Output();
  EXPECT_FALSE(redis_->Command({"keys", "moatline:recorder:*"})->elements.size());
}

TEST_F(FleetStateTest, AfterARedisRestartOneSyncGivesEveryHostWhatTheRecorderSaw) {
  // The record survives a restart as the server keeps it on disk.
  redis_.reset();
  startRedis({"--appendonly", "yes", "--appendfsync", "always"});
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < 2; ++i) {
    hosts.push_back(makeHost());
    startDaemon(*hosts.back());
  }
  auto recorder = startRecorder();
  std::vector<std::string> first = addresses(0, 100, "10.30");
  publish(first);
  ASSERT_TRUE(waitFor([&] { return recorded().size() == 100; }));
  ASSERT_TRUE(redis_->Restart().ok());
  // Publish the second half as the clients come back: the daemons miss some,
  // the recorder records what reaches it.
  std::vector<std::string> second = addresses(100, 100, "10.30");
  for (const std::string& a : second) {
    (void)redis_->Command({"publish", "blackhole", a});
    std::this_thread::sleep_for(5ms);
  }
  // Settled: what the recorder saw is in the record.
  size_t seen = 0;
  waitFor([&] {
    size_t now = recorded().size();
    bool same = now == seen;
    seen = now;
    return same && now > 100;
  }, 10s);
  std::set<std::string> saw = recorded();
  ASSERT_GE(saw.size(), 100u);
  for (auto& h : hosts) {
    CommandResult sync = ctl(*h, {"sync", "--since", "10m", "--state-dir", redis_->Dir()});
    EXPECT_EQ(sync.status, 0) << sync.output;
    std::set<std::string> have = members(*h, "blackhole4");
    for (const std::string& m : saw) EXPECT_TRUE(have.count(m)) << m;
  }
}

TEST_F(FleetStateTest, AFleetUnblockReachesEveryHostAndABlockAfterItWinsAgain) {
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < 4; ++i) hosts.push_back(makeHost());
  std::vector<std::string> ten = addresses(0, 10, "10.40");
  record(ten, 5000);
  record({"10.41.0.1"}, 5000);
  for (auto& h : hosts) {
    ASSERT_EQ(ctl(*h, {"sync", "--state-dir", redis_->Dir()}).status, 0);
    ASSERT_TRUE(holdsAll(members(*h, "blackhole4"), ten));
  }
  for (const std::string& a : ten) {
    CommandResult r = ctl(*hosts[0], {"unblock", "--fleet", a});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("removed from this host's set"), std::string::npos) << r.output;
  }
  EXPECT_EQ(recorded("moatline:unblocks").size(), 10u);
  // Gone at once from the first host; from the others after one sync each.
  for (auto& h : hosts) {
    if (h != hosts[0]) {
      CommandResult sync = ctl(*h, {"sync", "--since", "1m", "--state-dir", redis_->Dir()});
      EXPECT_EQ(sync.status, 0) << sync.output;
      EXPECT_NE(sync.output.find("unblocked          10"), std::string::npos) << sync.output;
    }
    std::set<std::string> have = members(*h, "blackhole4");
    for (const std::string& a : ten) EXPECT_FALSE(have.count(a)) << a;
    EXPECT_TRUE(have.count("10.41.0.1"));
  }
  // A full sync does not bring them back; a block after the unblock does.
  ASSERT_EQ(ctl(*hosts[1], {"sync", "--state-dir", redis_->Dir()}).status, 0);
  EXPECT_FALSE(members(*hosts[1], "blackhole4").count(ten[0]));
  std::this_thread::sleep_for(5ms);
  record(ten);
  for (auto& h : hosts) {
    CommandResult sync = ctl(*h, {"sync", "--since", "1m", "--state-dir", redis_->Dir()});
    EXPECT_EQ(sync.status, 0) << sync.output;
    EXPECT_TRUE(holdsAll(members(*h, "blackhole4"), ten));
  }
  // An unblock whose block was trimmed from the record still removes it.
  ASSERT_TRUE(redis_->Command({"zrem", "moatline:blocks", "10.41.0.1"}).ok());
  record({"10.41.0.1"}, 0, "moatline:unblocks");
  ASSERT_EQ(ctl(*hosts[2], {"sync", "--since", "1m", "--state-dir", redis_->Dir()}).status, 0);
  EXPECT_FALSE(members(*hosts[2], "blackhole4").count("10.41.0.1"));
}

TEST_F(FleetStateTest, ASetWithATimeOutGetsOnlyTheTimeABlockHasLeft) {
  auto host = makeHost(
      "ipset create blackhole4 hash:net family inet timeout 60 && "
      "ipset create blackhole6 hash:net family inet6");
  record({"10.50.0.1"}, 120000);
  record({"10.50.0.2"}, 10000);
  record({"2001:db8:50::/64"}, 120000);
  CommandResult sync = ctl(*host, {"sync", "--state-dir", redis_->Dir()});
  EXPECT_EQ(sync.status, 0) << sync.output;
  EXPECT_NE(sync.output.find("expired            1"), std::string::npos) << sync.output;
  EXPECT_EQ(members(*host, "blackhole4"), std::set<std::string>{"10.50.0.2"});
  // A set without time-outs keeps whatever age.
  EXPECT_EQ(members(*host, "blackhole6"), std::set<std::string>{"2001:db8:50::/64"});
  CommandResult list = host->ns.Shell("ipset list blackhole4 | grep '^10.50.0.2 timeout'");
  int left = std::stoi(list.output.substr(list.output.find("timeout ") + 8));
  EXPECT_LE(left, 50) << list.output;
  EXPECT_GT(left, 30) << list.output;
}

TEST_F(FleetStateTest, BadRecordsAreRefusedWithTheirReasonAndNothingElseIsLost) {
  auto host = makeHost(
      "ipset create blackhole4 hash:net family inet maxelem 5 && "
      "ipset create blackhole6 hash:net family inet6");
  // Hand-written members the blocker refuses, beside good ones.
  record({"10.60.0.1", "2001:db8:60::/64"}, 3000);
  record({"10.1.1.1/8", "not an address", "203.0.113.200", "2001:db8::1/64"}, 3000);
  CommandResult sync = ctl(*host, {"sync", "--state-dir", redis_->Dir()});
  EXPECT_EQ(sync.status, 4) << sync.output;
  for (const char* why : {"refused            4",
                          "refused 10.1.1.1/8: not a set member as ipset prints it (that is "
                          "10.0.0.0/8)",
                          "refused 203.0.113.200: a canary address",
                          "refused not an address: ", "refused 2001:db8::1/64: ",
                          "moatlinectl: 4 recorded member(s) refused; the others are in place"}) {
    EXPECT_NE(sync.output.find(why), std::string::npos) << why << "\n" << sync.output;
  }
  EXPECT_EQ(members(*host, "blackhole4"), std::set<std::string>{"10.60.0.1"});
  EXPECT_EQ(members(*host, "blackhole6"), std::set<std::string>{"2001:db8:60::/64"});
  // Refusals still complete the sync: its state moved on.
  std::ifstream state(redis_->Dir() + "/sync.json");
  std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"refused\":4"), std::string::npos) << text;

  // A set too small: the newest members that fit, and the maxelem needed.
  for (int i = 0; i < 8; ++i) record({"10.61.0." + std::to_string(i)}, 2000 - i * 100);
  sync = ctl(*host, {"sync", "--state-dir", redis_->Dir()});
  EXPECT_EQ(sync.status, 1) << sync.output;
  EXPECT_NE(sync.output.find("blackhole4 (maxelem 5) has no room for 4 recorded block(s)"),
            std::string::npos)
      << sync.output;
  EXPECT_NE(sync.output.find("needs maxelem 9 or more (docs/deploy.md"), std::string::npos)
      << sync.output;
  EXPECT_EQ(members(*host, "blackhole4"),
            (std::set<std::string>{"10.60.0.1", "10.61.0.4", "10.61.0.5", "10.61.0.6",
                                   "10.61.0.7"}));

  // A record key of the wrong type: a clear failure, the key left alone.
  ASSERT_TRUE(redis_->Command({"del", "moatline:blocks"}).ok());
  ASSERT_TRUE(redis_->Command({"set", "moatline:blocks", "mine"}).ok());
  sync = ctl(*host, {"sync", "--state-dir", redis_->Dir()});
  EXPECT_EQ(sync.status, 1) << sync.output;
  EXPECT_NE(sync.output.find("moatline:blocks"), std::string::npos) << sync.output;
  EXPECT_NE(sync.output.find("WRONGTYPE"), std::string::npos) << sync.output;
  EXPECT_EQ(redis_->Command({"get", "moatline:blocks"})->str, "mine");
}

}  // namespace
}  // namespace moatline::testsupport
