// moatlinectl metrics on hosts set up in network namespaces (real sets,
// iptables rules of both back-ends, the built daemon, a real redis-server):
// the gauges it writes, the alerts they raise in `promtool test rules`, and
// the dashboard's queries answered by Debian's prometheus scraping
// prometheus-node-exporter's textfile collector.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_env.h"
#include "tests/support/guide_host.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace moatline::testsupport {
namespace {

using namespace std::chrono_literals;

const std::string kRules = std::string(SOURCE_DIR) + "/examples/prometheus/moatline.rules.yml";
const std::string kDashboard = std::string(SOURCE_DIR) + "/examples/grafana/moatline.json";
const std::string kQueries = std::string(SOURCE_DIR) + "/tests/integration/dashboard_queries.py";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The samples of an exposition: "name{labels}" (as printed) -> value.
std::map<std::string, double> samplesOf(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
  }
  return out;
}

using HostSetup = GuideHost;

class MetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/moatline-metrics-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    startRedis();
  }
  void TearDown() override {
    hosts_.clear();
    redis_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }

  void startRedis() {
    redis_.reset();
    RedisServer::Config config;
    config.unixSocket = true;
    auto started = RedisServer::Start(config);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    redis_ = std::move(started.value());
    envFile_ = dir_ + "/redis.env";
    writeFile(envFile_, "REDIS_HOST=" + redis_->SocketPath() + "\n");
  }

  // A host: its namespace, sets, rules, daemon, and a folder holding its
  // textfile folder ("textfile/") and its state folder ("state/").
  struct Host {
    NetworkNamespace ns;
    std::unique_ptr<Process> daemon;
    std::string dir;
    std::string textfile() const { return dir + "/textfile/moatline.prom"; }
  };
  Host& makeHost(const std::string& name, const HostSetup& setup = {}) {
    auto h = std::make_unique<Host>();
    EXPECT_TRUE(h->ns.Created()) << h->ns.SetupError();
    h->dir = dir_ + "/" + name;
    // Nothing of an earlier host of that name (its canary's result) is left.
    EXPECT_EQ(RunCommand({"rm", "-rf", h->dir}).status, 0);
    EXPECT_EQ(RunCommand({"mkdir", "-p", h->dir + "/textfile", h->dir + "/state"}).status, 0);
    for (const std::string& s : {setup.sets, setup.rules4, setup.rules6}) {
      if (!s.empty()) {
        EXPECT_EQ(h->ns.Shell(s).status, 0) << s;
      }
    }
    if (setup.daemon) {
      std::vector<std::string> argv = h->ns.ExecPrefix();
      argv.push_back(FIREWALL_BIN);
      h->daemon = Process::Start(argv, {{"REDIS_HOST", redis_->SocketPath()}}, kRedisVariables);
      EXPECT_TRUE(h->daemon->WaitForOutput(kRunning, 20s)) << h->daemon->Output();
      ++daemons_;
      waitForSubscribers(daemons_);
    }
    writeSync(*h, 0);
    hosts_.push_back(std::move(h));
    return *hosts_.back();
  }

  void waitForSubscribers(int64_t want) {
    int64_t have = -1;
    for (int i = 0; i < 400 && have != want; ++i) {
      if (i) std::this_thread::sleep_for(25ms);
      auto r = redis_->Command({"pubsub", "numsub", "blackhole"});
      if (r.ok() && r->elements.size() == 2) have = r->elements[1].integer;
    }
    ASSERT_EQ(have, want) << "subscribers of blackhole";
  }

  // The sync's result as the sync leaves it, finished now.
  void writeSync(const Host& h, int lacking) {
    int64_t now = nowMs();
    writeFile(h.dir + "/state/sync.json",
              "{\"finished_ms\":" + std::to_string(now) + ",\"since_ms\":" +
                  std::to_string(now - 60000) +
                  ",\"read\":5,\"added\":2,\"expired\":1,\"unblocked\":1,\"refused\":0,"
                  "\"skipped\":0,\"lacking\":" +
                  std::to_string(lacking) + "}");
  }

  // One run of `moatlinectl metrics` writing the host's textfile; its text.
  std::string metrics(const Host& h, std::vector<std::string> extra = {},
                      const std::string& envFile = {}) {
    std::vector<std::string> argv = {MOATLINECTL_BIN, "--env-file",
                                     envFile.empty() ? envFile_ : envFile,
                                     "metrics",       "--textfile",
                                     h.textfile(),    "--state-dir",
                                     h.dir + "/state"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    CommandResult r = h.ns.Run(argv, {}, 60s);
    EXPECT_EQ(r.status, 0) << r.output;
    std::string text = readFile(h.textfile());
    // The exposition is clean for Prometheus's own checker.
    CommandResult check = RunCommand({"promtool", "check", "metrics"}, text);
    EXPECT_EQ(check.status, 0) << check.output << text;
    return text;
  }

  std::string dir_;
  std::unique_ptr<RedisServer> redis_;
  std::string envFile_;
  std::vector<std::unique_ptr<Host>> hosts_;
  int64_t daemons_ = 0;
};

TEST_F(MetricsTest, GaugesOfAHostSetUpAsDocumented) {
  Host& h = makeHost("web-1");
  ASSERT_EQ(h.ns.Shell("ipset add blackhole4 192.0.2.7 && ipset add blackhole4 10.0.0.0/8 && "
                       "ipset add blackhole6 2001:db8::/64")
                .status,
            0);
  // The record with one member and a live recorder subscribed beside the daemon.
  ASSERT_TRUE(redis_->Command({"zadd", "moatline:blocks", std::to_string(nowMs() - 5000),
                               "192.0.2.7"})
                  .ok());
  ASSERT_TRUE(redis_->Command({"set", "moatline:recorder:rec-1", "1", "ex", "600"}).ok());
  auto recorder =
      Process::Start({"/usr/bin/redis-cli", "-s", redis_->SocketPath(), "subscribe", "blackhole"});
  waitForSubscribers(2);

  std::string text = metrics(h);
  std::map<std::string, double> s = samplesOf(text);
  struct Want {
    const char* sample;
    double value;
  } exact[] = {
      {"moatline_set_up{set=\"blackhole4\"}", 1},
      {"moatline_set_up{set=\"blackhole6\"}", 1},
      {"moatline_set_entries{set=\"blackhole4\"}", 2},
      {"moatline_set_entries{set=\"blackhole6\"}", 1},
      {"moatline_set_max_entries{set=\"blackhole4\"}", 65536},
      {"moatline_rules_up{set=\"blackhole4\"}", 1},
      {"moatline_rules_up{set=\"blackhole6\"}", 1},
      {"moatline_drop_rule{set=\"blackhole4\"}", 1},
      {"moatline_drop_rule{set=\"blackhole6\"}", 1},
      {"moatline_daemon_listening", 1},
      {"moatline_redis_up", 1},
      {"moatline_subscribers{role=\"host\"}", 1},
      {"moatline_subscribers{role=\"recorder\"}", 1},
      {"moatline_record_members", 1},
      {"moatline_sync_state_up", 1},
      {"moatline_sync_last_entries{kind=\"read\"}", 5},
      {"moatline_sync_last_entries{kind=\"added\"}", 2},
      {"moatline_drift_members", 0},
  };
  for (const Want& w : exact) {
    SCOPED_TRACE(w.sample);
    ASSERT_EQ(s.count(w.sample), 1u) << text;
    EXPECT_EQ(s[w.sample], w.value);
  }
  // Measured values within what they can be.
  double now = nowMs() / 1000.0;
  EXPECT_GT(s["moatline_set_memory_bytes{set=\"blackhole4\"}"], 0) << text;
  EXPECT_GT(s["moatline_daemon_start_time_seconds"], now - 600) << text;
  EXPECT_LE(s["moatline_daemon_start_time_seconds"], now + 1) << text;
  EXPECT_GT(s["moatline_redis_round_trip_seconds"], 0) << text;
  EXPECT_LT(s["moatline_redis_round_trip_seconds"], 3) << text;
  EXPECT_GE(s["moatline_record_newest_age_seconds"], 4) << text;
  EXPECT_LT(s["moatline_record_newest_age_seconds"], 600) << text;
  EXPECT_NEAR(s["moatline_sync_last_success_timestamp_seconds"], now, 600) << text;
  // One counter pair per drop rule, named by where it sits.
  EXPECT_EQ(s.count("moatline_dropped_packets_total{set=\"blackhole4\",backend=\"nft\",table="
                    "\"raw\",chain=\"PREROUTING\",rule=\"2\"}"),
            1u)
      << text;
  EXPECT_EQ(text.find("moatline_canary"), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(::stat(h.textfile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // With --canary, its result, time and round trip come on top, and stay
  // in the runs after it (the timer's runs never send a canary).
  for (std::vector<std::string> args : {std::vector<std::string>{"--canary"}, {}}) {
    std::map<std::string, double> c = samplesOf(metrics(h, args));
    EXPECT_EQ(c["moatline_canary_success"], 1);
    EXPECT_GT(c["moatline_canary_round_trip_seconds"], 0);
    EXPECT_NEAR(c["moatline_canary_last_run_timestamp_seconds"], now, 600);
    EXPECT_EQ(c.size(), s.size() + 3);
  }
}

// promtool's unit test of the shipped rules, fed the samples of one real run
// as constant series (times as fresh ones), with the alerts expected to fire.
struct AlertTest {
  std::string rulesFile;  // the rules without annotations (their texts have tests of their own)
  std::vector<std::pair<std::string, std::string>> alerts;  // name, severity

  static AlertTest Load(const std::string& dir) {
    AlertTest t;
    t.rulesFile = dir + "/rules.yml";
    std::istringstream in(readFile(kRules));
    std::string line, out;
    size_t skipDeeperThan = std::string::npos;
    while (std::getline(in, line)) {
      size_t indent = line.find_first_not_of(' ');
      if (skipDeeperThan != std::string::npos) {
        if (indent != std::string::npos && indent > skipDeeperThan) continue;
        skipDeeperThan = std::string::npos;
      }
      if (indent != std::string::npos && line.compare(indent, 12, "annotations:") == 0) {
        skipDeeperThan = indent;
        continue;
      }
      if (indent != std::string::npos && line.compare(indent, 9, "- alert: ") == 0) {
        t.alerts.push_back({line.substr(indent + 9), ""});
      }
      if (indent != std::string::npos && line.compare(indent, 10, "severity: ") == 0) {
        t.alerts.back().second = line.substr(indent + 10);
      }
      out += line + "\n";
    }
    writeFile(t.rulesFile, out);
    return t;
  }

  // `firing`: alert name -> the labels of each alert besides severity, as a
  // YAML flow map's inside ("instance: web-1, job: node, set: blackhole6").
  CommandResult Run(const std::string& dir, const std::string& exposition,
                    const std::multimap<std::string, std::string>& firing) const {
    std::string y = "rule_files:\n  - " + rulesFile +
                    "\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n";
    auto series = [&](const std::string& sample, const std::string& values) {
      size_t brace = sample.find('{');
      std::string name = sample.substr(0, brace);
      std::string labels = "instance=\"web-1\",job=\"node\"";
      if (brace != std::string::npos) {
        labels += "," + sample.substr(brace + 1, sample.size() - brace - 2);
      }
      y += "      - series: '" + name + "{" + labels + "}'\n        values: '" + values + "'\n";
    };
    for (const auto& [sample, value] : samplesOf(exposition)) {
      bool time = sample.find("_timestamp_seconds") != std::string::npos ||
                  sample.find("_start_time_seconds") != std::string::npos;
      char v[64];
      std::snprintf(v, sizeof v, "%.17gx40", value);
      series(sample, time ? "0+60x40" : v);
    }
    series("node_textfile_mtime_seconds{file=\"/var/lib/prometheus/node-exporter/moatline.prom\"}",
           "0+60x40");
    y += "    alert_rule_test:\n";
    for (const auto& [name, severity] : alerts) {
      y += "      - eval_time: 30m\n        alertname: " + name + "\n";
      auto [from, to] = firing.equal_range(name);
      if (from == to) continue;
      y += "        exp_alerts:\n";
      for (auto it = from; it != to; ++it) {
        y += "          - exp_labels: {severity: " + severity + ", " + it->second + "}\n";
      }
    }
    std::string path = dir + "/alerts.test.yml";
    writeFile(path, y);
    CommandResult r = RunCommand({"promtool", "test", "rules", path});
    r.output += "\n" + y;
    return r;
  }
};

TEST_F(MetricsTest, EachFaultOfAHostRaisesItsAlert) {
  AlertTest alerts = AlertTest::Load(dir_);
  ASSERT_EQ(alerts.alerts.size(), 11u);
  const std::string web1 = "instance: web-1, job: node";
  HostSetup noRules;
  noRules.rules4 = noRules.rules6 = "";
  HostSetup setMissing;
  setMissing.sets = "ipset create blackhole4 hash:net family inet maxelem 65536";
  setMissing.rules6 = "";
  HostSetup full;
  full.sets =
      "ipset create blackhole4 hash:net family inet maxelem 4 && "
      "for i in 1 2 3 4; do ipset add blackhole4 192.0.2.$i; done && "
      "ipset create blackhole6 hash:net family inet6 maxelem 65536";
  HostSetup noDaemon;
  noDaemon.daemon = false;
  struct Case {
    const char* name;
    HostSetup setup;
    bool redisDown = false;
    std::vector<std::string> args;
    std::multimap<std::string, std::string> firing;
    std::vector<std::string> gauges;  // samples the run must print
  } cases[] = {
      {"healthy", {}, false, {}, {}, {"moatline_redis_up 1", "moatline_daemon_listening 1"}},
      {"redis down",
       {},
       true,
       {},
       {{"MoatlineRedisUnreachable", web1}},
       {"moatline_redis_up 0", "moatline_drop_rule{set=\"blackhole4\"} 1"}},
      {"no rules",
       noRules,
       false,
       {},
       {{"MoatlineNoDropRule", web1 + ", set: blackhole4"},
        {"MoatlineNoDropRule", web1 + ", set: blackhole6"}},
       {"moatline_drop_rule{set=\"blackhole4\"} 0", "moatline_drop_rule{set=\"blackhole6\"} 0",
        "moatline_rules_up{set=\"blackhole4\"} 1"}},
      {"a set missing",
       setMissing,
       false,
       {},
       {{"MoatlineSetMissing", web1 + ", set: blackhole6"},
        {"MoatlineNoDropRule", web1 + ", set: blackhole6"}},
       {"moatline_set_up{set=\"blackhole6\"} 0", "moatline_set_up{set=\"blackhole4\"} 1"}},
      {"a full set",
       full,
       false,
       {},
       {{"MoatlineSetFull", web1 + ", set: blackhole4"}},
       {"moatline_set_entries{set=\"blackhole4\"} 4",
        "moatline_set_max_entries{set=\"blackhole4\"} 4"}},
      {"the daemon stopped, with the canary",
       noDaemon,
       false,
       {"--canary"},
       {{"MoatlineDaemonNotListening", web1},
        {"MoatlineCanaryFailing", web1},
        {"MoatlineFewerSubscribersThanHosts", "job: node"}},
       {"moatline_daemon_listening 0", "moatline_canary_success 0",
        "moatline_subscribers{role=\"host\"} 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts_.clear();
    daemons_ = 0;
    startRedis();
    Host& h = makeHost("web-1", c.setup);
    std::string env = envFile_;
    if (c.redisDown) {
      env = dir_ + "/down.env";
      writeFile(env, "REDIS_HOST=" + dir_ + "/nothing-listens.sock\n");
    }
    std::string text = metrics(h, c.args, env);
    for (const std::string& g : c.gauges) {
      EXPECT_NE(text.find("\n" + g + "\n"), std::string::npos) << g << "\n" << text;
    }
    CommandResult r = alerts.Run(dir_, text, c.firing);
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

TEST_F(MetricsTest, DashboardPanelsReturnDataScrapedFromTwoHosts) {
  // web-1 drops with nft rules, web-2 with legacy ones; neither accepts
  // loopback first, so a ping to a blocked local address is dropped.
  HostSetup nft;
  nft.rules4 = "iptables-nft -t raw -A PREROUTING -m set --match-set blackhole4 src -j DROP";
  nft.rules6 = "ip6tables-nft -t raw -A PREROUTING -m set --match-set blackhole6 src -j DROP";
  HostSetup legacy;
  legacy.rules4 = "iptables-legacy -A INPUT -m set --match-set blackhole4 src -j DROP";
  legacy.rules6 = "ip6tables-legacy -A INPUT -m set --match-set blackhole6 src -j DROP";
  Host& web1 = makeHost("web-1", nft);
  Host& web2 = makeHost("web-2", legacy);
  for (Host* h : {&web1, &web2}) {
    ASSERT_EQ(h->ns.Shell("ip addr add 192.0.2.10/32 dev lo && ipset add blackhole4 192.0.2.10 && "
                          "ping -c 3 -i 0.2 -W 1 192.0.2.10; true")
                  .status,
              0);
  }
  ASSERT_TRUE(redis_->Command({"zadd", "moatline:blocks", std::to_string(nowMs()), "192.0.2.10"})
                  .ok());

  // The monitoring side in a namespace of its own: a node-exporter per host
  // reading that host's textfile folder, and a prometheus scraping both
  // every second with the shipped rules loaded.
  NetworkNamespace mon;
  ASSERT_TRUE(mon.Created()) << mon.SetupError();
  std::string config = dir_ + "/prometheus.yml";
  writeFile(config,
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "rule_files:\n  - " + kRules + "\n"
            "scrape_configs:\n  - job_name: node\n    static_configs:\n"
            "      - targets: ['127.0.0.1:9101']\n        labels: {instance: web-1}\n"
            "      - targets: ['127.0.0.1:9102']\n        labels: {instance: web-2}\n");
  std::vector<std::unique_ptr<Process>> servers;
  int port = 9101;
  for (Host* h : {&web1, &web2}) {
    std::vector<std::string> argv = mon.ExecPrefix();
    argv.insert(argv.end(), {"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                             "--collector.textfile",
                             "--collector.textfile.directory=" + h->dir + "/textfile",
                             "--web.listen-address=127.0.0.1:" + std::to_string(port++)});
    servers.push_back(Process::Start(argv));
  }
  std::vector<std::string> argv = mon.ExecPrefix();
  argv.insert(argv.end(), {"/usr/bin/prometheus", "--config.file=" + config,
                           "--storage.tsdb.path=" + dir_ + "/tsdb",
                           "--web.listen-address=127.0.0.1:9090"});
  servers.push_back(Process::Start(argv));

  // Several runs a few seconds apart, blocks added between them, so that
  // rates and derivatives have samples to work on.
  for (int run = 0; run < 5; ++run) {
    for (Host* h : {&web1, &web2}) {
      ASSERT_EQ(h->ns.Shell("ipset add blackhole4 198.51.100." + std::to_string(run + 1)).status, 0);
      writeSync(*h, run);
      metrics(*h);
    }
    std::this_thread::sleep_for(1500ms);
  }
  std::map<std::string, double> s1 = samplesOf(readFile(web1.textfile()));
  std::map<std::string, double> s2 = samplesOf(readFile(web2.textfile()));
  EXPECT_GE(s1["moatline_dropped_packets_total{set=\"blackhole4\",backend=\"nft\",table=\"raw\","
               "chain=\"PREROUTING\",rule=\"1\"}"],
            3);
  EXPECT_GE(s2["moatline_dropped_packets_total{set=\"blackhole4\",backend=\"legacy\",table="
               "\"filter\",chain=\"INPUT\",rule=\"1\"}"],
            3);

  CommandResult q = mon.Run({"python3", kQueries, kDashboard, "http://127.0.0.1:9090", "10s", "30"},
                            {}, 120s);
  EXPECT_EQ(q.status, 0) << q.output;
  EXPECT_NE(q.output.find("variable instance: web-1 web-2"), std::string::npos) << q.output;
  // Drops of both hosts made it through the scrape.
  EXPECT_NE(q.output.find("instance:web-1,set:blackhole4="), std::string::npos) << q.output;
  EXPECT_NE(q.output.find("instance:web-2,set:blackhole4="), std::string::npos) << q.output;
  if (HasFailure()) {
    for (auto& p : servers) ADD_FAILURE() << p->Output();
  }
  servers.clear();
  // The legacy tables are the namespace's own; nothing is left behind.
}

}  // namespace
}  // namespace moatline::testsupport
