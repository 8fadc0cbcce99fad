// moatlinectl on hosts set up as the deployment guide says, and set up
// wrongly: each host a network namespace with its own sets, rules and daemon,
// all reaching one redis-server over a Unix socket.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/fleet.h"
#include "tests/support/daemon_env.h"
#include "tests/support/guide_host.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace moatline::testsupport {
namespace {

using namespace std::chrono_literals;

// A password that needs the settings file's quoting.
constexpr char kPassword[] = "p'a\"ss#w$rd";
constexpr char kPasswordQuoted[] = "\"p'a\\\"ss#w$rd\"";

// A host of the guide, logging in to Redis as told.
struct HostSetup : GuideHost {
  // The daemon's Redis login; the server's default user when empty.
  std::string user, password = kPassword;
};

HostSetup withoutDaemon() {
  HostSetup s;
  s.daemon = false;
  return s;
}

class MoatlinectlTest : public testing::Test {
 protected:
  void SetUp() override {
    RedisServer::Config config;
    config.unixSocket = true;
    config.args = {"--requirepass", kPassword};
    config.password = kPassword;
    auto started = RedisServer::Start(config);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    redis_ = std::move(started.value());
    envFile_ =
        writeEnvFile("good.env", "# the daemon's settings\nREDIS_HOST=" + redis_->SocketPath() +
                                     "\nREDIS_PASSWORD=" + kPasswordQuoted + "\n");
  }

  std::string writeEnvFile(const std::string& name, const std::string& text) {
    std::string path = redis_->Dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // A host: its namespace, sets, rules and (unless told) a daemon that has
  // subscribed.
  struct Host {
    NetworkNamespace ns;
    std::unique_ptr<Process> daemon;
    // The host name moatlinectl sees (its own UTS namespace); empty: the
    // machine's.
    std::string hostName;
    std::function<void()> onStop;  // runs once the daemon is gone
    ~Host() {
      daemon.reset();
      if (onStop) onStop();
    }
  };
  std::unique_ptr<Host> makeHost(const HostSetup& setup = {}) {
    auto h = std::make_unique<Host>();
    EXPECT_TRUE(h->ns.Created()) << h->ns.SetupError();
    for (const std::string& s : {setup.sets, setup.rules4, setup.rules6}) {
      if (!s.empty()) {
        EXPECT_EQ(h->ns.Shell(s).status, 0) << s;
      }
    }
    if (setup.daemon) {
      std::vector<std::string> argv = h->ns.ExecPrefix();
      argv.push_back(FIREWALL_BIN);
      std::map<std::string, std::string> env = {{"REDIS_HOST", redis_->SocketPath()},
                                                 {"REDIS_PASSWORD", setup.password}};
      if (!setup.user.empty()) env["REDIS_USER"] = setup.user;
      h->daemon = Process::Start(argv, env, kRedisVariables);
      EXPECT_TRUE(h->daemon->WaitForOutput(kRunning, 20s)) << h->daemon->Output();
      ++daemons_;
      waitForSubscribers([n = daemons_](int64_t have) { return have == n; });
      // The next host's checks must not count this daemon's subscription.
      h->onStop = [this] {
        --daemons_;
        waitForSubscribers([n = daemons_](int64_t have) { return have == n; });
      };
    }
    return h;
  }

  void waitForSubscribers(const std::function<bool(int64_t)>& done) {
    int64_t have = -1;
    for (int i = 0; i < 400; ++i) {
      auto r = redis_->Command({"pubsub", "numsub", "blackhole"});
      if (r.ok() && r->elements.size() == 2) have = r->elements[1].integer;
      if (done(have)) return;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "subscribers stayed at " << have << " with " << daemons_ << " daemons";
  }

  CommandResult ctl(const Host& h, std::vector<std::string> args, const std::string& envFile = {}) {
    std::vector<std::string> argv;
    if (!h.hostName.empty()) {
      argv = {"unshare", "--uts", "sh", "-c", "hostname \"$0\" && exec \"$@\"", h.hostName};
    }
    for (const std::string& a :
         {std::string(MOATLINECTL_BIN), std::string("--env-file"), envFile.empty() ? envFile_ : envFile}) {
      argv.push_back(a);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return h.ns.Run(argv, {}, 60s);
  }

  // The names of the checks that did not pass ("FAIL  set blackhole6 ...").
  static std::set<std::string> failed(const std::string& output) {
    std::set<std::string> out;
    size_t pos = 0;
    while ((pos = output.find("FAIL  ", pos)) != std::string::npos) {
      size_t end = output.find("  ", pos + 6);
      std::string rest = output.substr(pos + 6, 17);
      while (!rest.empty() && rest.back() == ' ') rest.pop_back();
      out.insert(rest);
      pos = end == std::string::npos ? output.size() : end;
    }
    return out;
  }

  std::unique_ptr<RedisServer> redis_;
  std::string envFile_;
  int64_t daemons_ = 0;
};

TEST_F(MoatlinectlTest, DoctorPassesOnAHostSetUpAsDocumented) {
  auto host = makeHost();
  CommandResult r = ctl(*host, {"doctor", "--expect", "1"});
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* check : {"set blackhole4", "set blackhole6", "rule blackhole4",
                            "rule blackhole6", "daemon", "redis", "subscribers"}) {
    EXPECT_NE(r.output.find(std::string("PASS  ") + check), std::string::npos) << check << "\n"
                                                                               << r.output;
  }
  EXPECT_NE(r.output.find("with CAP_NET_ADMIN"), std::string::npos) << r.output;

  CommandResult json = ctl(*host, {"--json", "doctor", "--expect", "1"});
  EXPECT_EQ(json.status, 0) << json.output;
  EXPECT_EQ(json.output.rfind(
                "{\"ok\":true,\"checks\":[{\"name\":\"set blackhole4\",\"verdict\":\"pass\"", 0),
            0u)
      << json.output;
}

// The networks the daemon never blocks here, and why: text and JSON.
TEST_F(MoatlinectlTest, DoctorShowsTheProtectedNetworksAndWhyEachIsThere) {
  auto host = makeHost(withoutDaemon());
  ASSERT_EQ(host->ns.Shell("ip link add mlt0 type veth peer name mlt0p && ip link set mlt0 up && "
                           "ip addr add 198.18.7.2/24 dev mlt0")
                .status,
            0);
  std::string env = writeEnvFile(
      "never.env", "REDIS_HOST=198.18.7.1:6379\nMOATLINE_NEVER_BLOCK='198.51.100.0/24, 192.0.2.10'\n"
                   "PATH=/nonexistent\n");
  CommandResult r = ctl(*host, {"doctor"}, env);
  for (const char* line :
       {"PASS  protected        ",
        "      127.0.0.0/8              loopback\n", "      ::1                      loopback\n",
        "      0.0.0.0                  the unspecified address\n",
        "      198.51.100.0/24          MOATLINE_NEVER_BLOCK\n",
        "      192.0.2.10               MOATLINE_NEVER_BLOCK\n",
        "      198.18.7.2               this host's address (mlt0)\n",
        "      198.18.7.1               Redis server 198.18.7.1:6379\n"}) {
    EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
  }
  // PATH in the file changes nothing: the rule checks still ran the save tools.
  EXPECT_EQ(r.output.find("iptables-save could not run"), std::string::npos) << r.output;

  CommandResult json = ctl(*host, {"--json", "doctor"}, env);
  EXPECT_NE(json.output.find("\"protected\":[{\"network\":\"127.0.0.0/8\",\"why\":\"loopback\"},"),
            std::string::npos)
      << json.output;
  EXPECT_NE(json.output.find("{\"network\":\"198.18.7.2\",\"why\":\"this host's address (mlt0)\"}"),
            std::string::npos)
      << json.output;

  std::string bad = writeEnvFile("bad.env", "MOATLINE_NEVER_BLOCK=office.example\n");
  CommandResult refused = ctl(*host, {"doctor"}, bad);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("FAIL  protected        invalid MOATLINE_NEVER_BLOCK value "
                                "\"office.example\": invalid IP address \"office.example\""),
            std::string::npos)
      << refused.output;

  // A settings file others can change is refused.
  ::chmod(env.c_str(), 0666);
  CommandResult writable = ctl(*host, {"doctor"}, env);
  EXPECT_EQ(writable.status, 1);
  EXPECT_NE(writable.output.find("writable by others than root (mode 0666)"), std::string::npos)
      << writable.output;
}

TEST_F(MoatlinectlTest, DoctorPassesWithTheDocumentedRedisAclUser) {
  // The least-privileged user of the deployment guide: the daemon's
  // commands, and reading the fleet's record for sync and doctor.
  auto acl = redis_->Command({"acl", "setuser", "moatline", "on", ">s3cret#$", "resetchannels",
                              "&blackhole", "resetkeys", "~moatline:*", "-@all", "+ping",
                              "+publish", "+subscribe", "+pubsub|numsub", "+time", "+zrange",
                              "+zmscore", "+zcount", "+scan"});
  ASSERT_TRUE(acl.ok() && !acl->IsError()) << (acl.ok() ? acl->str : acl.error().Message());
  HostSetup setup;
  setup.user = "moatline";
  setup.password = "s3cret#$";
  auto host = makeHost(setup);
  std::string env = writeEnvFile("acl.env", "REDIS_HOST=" + redis_->SocketPath() +
                                                "\nREDIS_USER=moatline\nREDIS_PASSWORD=s3cret#$\n");
  CommandResult r = ctl(*host, {"doctor", "--expect", "1"}, env);
  EXPECT_EQ(r.status, 0) << r.output << host->daemon->Output();
  CommandResult canary = ctl(*host, {"canary"}, env);
  EXPECT_EQ(canary.status, 0) << canary.output;

  // Without PUBSUB NUMSUB the check of the subscribers names the refusal.
  acl = redis_->Command({"acl", "setuser", "moatline", "-pubsub|numsub"});
  ASSERT_TRUE(acl.ok() && !acl->IsError());
  r = ctl(*host, {"doctor"}, env);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("FAIL  subscribers      PUBSUB NUMSUB failed: NOPERM"), std::string::npos)
      << r.output;
}

TEST_F(MoatlinectlTest, SettingsComeFromTheFileElseFromTheEnvironment) {
  if (::access("/etc/default/moatline-firewall", F_OK) == 0) {
    GTEST_SKIP() << "this machine has /etc/default/moatline-firewall, which moatlinectl would read";
  }
  auto host = makeHost();
  CommandResult fromEnv =
      host->ns.Run({"env", "REDIS_HOST=" + redis_->SocketPath(),
                    std::string("REDIS_PASSWORD=") + kPassword, MOATLINECTL_BIN, "doctor"});
  EXPECT_EQ(fromEnv.status, 0) << fromEnv.output;
  EXPECT_NE(fromEnv.output.find("with the daemon's settings from the environment"),
            std::string::npos)
      << fromEnv.output;

  // A settings file replaces the environment's Redis settings entirely.
  CommandResult fileWins =
      host->ns.Run({"env", "REDIS_HOST=/nonexistent.sock", "REDIS_PASSWORD=wrong",
                    "REDIS_USER=nobody", MOATLINECTL_BIN, "--env-file", envFile_, "doctor"});
  EXPECT_EQ(fileWins.status, 0) << fileWins.output;
}

TEST_F(MoatlinectlTest, DoctorFailsNamingTheFault) {
  const std::string unreachable =
      writeEnvFile("unreachable.env", "REDIS_HOST=/nonexistent/redis.sock\n");
  const std::string wrongPassword = writeEnvFile(
      "wrong.env", "REDIS_HOST=" + redis_->SocketPath() + "\nREDIS_PASSWORD='p a\"ss#w$rd'\n");
  HostSetup missingSet;
  missingSet.sets = "ipset create blackhole4 hash:net family inet";
  missingSet.rules6.clear();  // a rule would need the set
  HostSetup fullSet;
  fullSet.sets =
      "ipset create blackhole4 hash:net family inet maxelem 2 && ipset add blackhole4 192.0.2.1 && "
      "ipset add blackhole4 192.0.2.2 && ipset create blackhole6 hash:net family inet6";
  HostSetup wrongType;
  wrongType.sets =
      "ipset create blackhole4 hash:ip family inet && ipset create blackhole6 hash:net family "
      "inet6";
  HostSetup missingRule;
  missingRule.rules6.clear();
  HostSetup afterEstablished;
  afterEstablished.rules4 =
      "iptables -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT && "
      "iptables -A INPUT -m set --match-set blackhole4 src -j DROP";
  HostSetup noDaemon;
  noDaemon.daemon = false;

  struct Case {
    const char* name;
    HostSetup setup;
    std::string envFile;
    std::set<std::string> failing;
    std::string says;
  } cases[] = {
      {"missing set", missingSet, "", {"set blackhole6", "rule blackhole6"}, "missing"},
      {"full set", fullSet, "", {"set blackhole4"}, "full, new blocks are refused silently"},
      {"wrong set type",
       wrongType,
       "",
       {"set blackhole4"},
       "type hash:ip family inet, expected hash:net"},
      {"missing rule",
       missingRule,
       "",
       {"rule blackhole6"},
       "no ip6tables rule drops members of blackhole6"},
      {"rule after an ESTABLISHED accept",
       afterEstablished,
       "",
       {"rule blackhole4"},
       "comes after an ESTABLISHED accept"},
      {"daemon not running",
       noDaemon,
       "",
       {"daemon", "subscribers"},
       "nothing listens on 127.0.0.1:1621 in this network namespace"},
      {"Redis unreachable", {}, unreachable, {"redis", "subscribers"}, "is unreachable"},
      {"wrong password",
       {},
       wrongPassword,
       {"redis", "subscribers"},
       "refused the daemon's login: WRONGPASS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = makeHost(c.setup);
    CommandResult r = ctl(*host, {"doctor"}, c.envFile);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(failed(r.output), c.failing) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("fix: "), std::string::npos) << r.output;
  }
}

TEST_F(MoatlinectlTest, DoctorWarnsWhenASetIsNearlyFullAndCountsSubscribersAgainstExpect) {
  HostSetup nearlyFull;
  nearlyFull.sets =
      "ipset create blackhole4 hash:net family inet maxelem 5 && "
      "for i in 1 2 3 4; do ipset add blackhole4 192.0.2.$i; done && "
      "ipset create blackhole6 hash:net family inet6";
  auto host = makeHost(nearlyFull);
  CommandResult r = ctl(*host, {"doctor"});
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(
      r.output.find("WARN  set blackhole4   hash:net family inet, 4 of maxelem 5 entries (80%)"),
      std::string::npos)
      << r.output;

  CommandResult expect = ctl(*host, {"doctor", "--expect", "3"});
  EXPECT_EQ(expect.status, 1) << expect.output;
  EXPECT_NE(
      expect.output.find("FAIL  subscribers      1 subscriber(s) on \"blackhole\", 3 expected"),
      std::string::npos)
      << expect.output;
}

// The canary address moatlinectl picks on a host named `hostName` here.
std::string canaryAddressOf(const std::string& hostName) {
  std::ifstream machineId("/etc/machine-id");
  std::string id = hostName, line;
  if (std::getline(machineId, line)) id += "\n" + line;
  return fleet::CanaryAddress(id);
}

TEST_F(MoatlinectlTest, CanaryIsEnforcedThroughTheLocalEndpointAndRemovedAfterwards) {
  auto host = makeHost();
  host->hostName = "web-1";
  const std::string canary = canaryAddressOf("web-1");
  CommandResult r = ctl(*host, {"canary"});
  EXPECT_EQ(r.status, 0) << r.output << host->daemon->Output();
  EXPECT_NE(r.output.find("canary " + canary + " enforced on this host: round trip "),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("1 subscriber(s)"), std::string::npos) << r.output;
  EXPECT_NE(host->ns.Run({"ipset", "test", "blackhole4", canary}).status, 0);
  EXPECT_NE(host->daemon->Output().find(canary + " was blocked"), std::string::npos);

  CommandResult json = ctl(*host, {"--json", "canary"});
  EXPECT_EQ(json.status, 0) << json.output;
  EXPECT_EQ(json.output.rfind("{\"ok\":true,\"address\":\"" + canary + "\"", 0), 0u)
      << json.output;
}

// Two hosts run their canaries at the same moment. The second host's daemon
// cannot publish (its Redis user lacks PUBLISH), so its own block never
// leaves it: the first host's canary, arriving meanwhile, must not make it
// pass. Each host keeps the other's canary, one entry, and not its own.
TEST_F(MoatlinectlTest, ACanaryOnAnotherHostCannotMakeThisOnePass) {
  auto acl = redis_->Command({"acl", "setuser", "nopublish", "on", ">pw", "resetchannels",
                              "&blackhole", "-@all", "+ping", "+subscribe"});
  ASSERT_TRUE(acl.ok() && !acl->IsError()) << (acl.ok() ? acl->str : acl.error().Message());
  auto good = makeHost();
  HostSetup mute;
  mute.user = "nopublish";
  mute.password = "pw";
  auto silent = makeHost(mute);
  good->hostName = "web-a";
  silent->hostName = "web-b";
  // Host names whose canary addresses differ on this machine.
  for (int i = 0; canaryAddressOf(good->hostName) == canaryAddressOf(silent->hostName); ++i) {
    silent->hostName = "web-b" + std::to_string(i);
  }
  const std::string goodCanary = canaryAddressOf(good->hostName);
  const std::string silentCanary = canaryAddressOf(silent->hostName);

  CommandResult goodRun, silentRun;
  std::thread other([&] { silentRun = ctl(*silent, {"canary"}); });
  std::this_thread::sleep_for(100ms);
  goodRun = ctl(*good, {"canary"});
  other.join();
  EXPECT_EQ(goodRun.status, 0) << goodRun.output;
  EXPECT_EQ(silentRun.status, 1) << silentRun.output << silent->daemon->Output();
  EXPECT_NE(silentRun.output.find("canary " + silentCanary + " NOT enforced on this host"),
            std::string::npos)
      << silentRun.output;
  // The first host's canary stays on the second: one entry.
  EXPECT_EQ(silent->ns.Run({"ipset", "test", "blackhole4", goodCanary}).status, 0);
  EXPECT_NE(good->ns.Run({"ipset", "test", "blackhole4", goodCanary}).status, 0);
  // Run again: still one entry of the first host's on the second.
  goodRun = ctl(*good, {"canary"});
  EXPECT_EQ(goodRun.status, 0) << goodRun.output;
  CommandResult list = silent->ns.Run({"ipset", "list", "blackhole4"});
  EXPECT_EQ(CountOf(list.output, "203.0.113."), 1u) << list.output;
}

TEST_F(MoatlinectlTest, CanaryFailsWhenTheBlockIsNotEnforcedHere) {
  // The daemon logs "was blocked", but the kernel refuses the add to a
  // full set.
  HostSetup full;
  full.sets =
      "ipset create blackhole4 hash:net family inet maxelem 1 && ipset add blackhole4 192.0.2.1 && "
      "ipset create blackhole6 hash:net family inet6";
  auto host = makeHost(full);
  host->hostName = "web-1";
  const std::string canary = canaryAddressOf("web-1");
  CommandResult r = ctl(*host, {"canary"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("NOT enforced on this host"), std::string::npos) << r.output;

  // A network that already covers the canary's address.
  ASSERT_EQ(host->ns.Run({"ipset", "flush", "blackhole4"}).status, 0);
  ASSERT_EQ(host->ns.Run({"ipset", "add", "blackhole4", "203.0.113.0/24"}).status, 0);
  CommandResult covered = ctl(*host, {"canary"});
  EXPECT_EQ(covered.status, 1) << covered.output;
  EXPECT_NE(covered.output.find("holds a network covering " + canary), std::string::npos)
      << covered.output;

  auto idle = makeHost(withoutDaemon());
  CommandResult none = ctl(*idle, {"canary"});
  EXPECT_EQ(none.status, 1) << none.output;
  EXPECT_NE(none.output.find("connect to 127.0.0.1:1621: connection refused"), std::string::npos)
      << none.output;
}

TEST_F(MoatlinectlTest, BlockUnblockAndListWorkOnThisHostsSets) {
  auto host = makeHost(withoutDaemon());
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string says;
  } steps[] = {
      {{"block", "192.0.2.9"}, 0, "192.0.2.9 added to blackhole4 on this host"},
      {{"block", "192.0.2.9"}, 0, "192.0.2.9 already in blackhole4"},
      {{"block", "2001:db8::5"}, 0, "2001:db8::5/64 added to blackhole6"},
      {{"block", "10.0.0.0/8"}, 0, "10.0.0.0/8 added to blackhole4"},
      {{"list"}, 0, "192.0.2.9\n"},
      {{"list", "blackhole6"}, 0, "2001:db8::/64\n"},
      {{"--json", "list", "blackhole4"}, 0, "{\"set\":\"blackhole4\",\"entry\":\"10.0.0.0/8\"}\n"},
      {{"unblock", "192.0.2.9"}, 0, "192.0.2.9 removed from blackhole4 on this host only"},
      {{"unblock", "192.0.2.9"}, 1, "192.0.2.9 is not in the set"},
      {{"unblock", "2001:db8::5"}, 0, "2001:db8::5/64 removed from blackhole6"},
      {{"block", "192.0.2.1:80"}, 2, "not an address the daemon blocks"},
      {{"list", "nosuchset"}, 1, "nosuchset: no such file or directory"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args.back());
    CommandResult r = ctl(*host, s.args);
    EXPECT_EQ(r.status, s.status) << r.output;
    EXPECT_NE(r.output.find(s.says), std::string::npos) << r.output;
  }
  EXPECT_EQ(host->ns.Run({"ipset", "test", "blackhole4", "10.1.2.3"}).status, 0);
  EXPECT_NE(host->ns.Run({"ipset", "test", "blackhole4", "192.0.2.9"}).status, 0);
}

TEST_F(MoatlinectlTest, FleetBlockReachesEveryHost) {
  auto h1 = makeHost();
  auto h2 = makeHost();
  CommandResult r = ctl(*h1, {"block", "--fleet", "198.51.100.7"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("198.51.100.7 published on \"blackhole\" to 2 host(s)"),
            std::string::npos)
      << r.output;
  for (Host* h : {h1.get(), h2.get()}) {
    bool in = false;
    for (int i = 0; i < 200 && !in; ++i) {
      in = h->ns.Run({"ipset", "test", "blackhole4", "198.51.100.7"}).status == 0;
      if (!in) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(in) << h->daemon->Output();
  }
}

}  // namespace
}  // namespace moatline::testsupport
