// moatlinectl metrics [--textfile PATH] [--state-dir DIR] [--canary]

#include "cmd/moatlinectl/metrics.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd/moatlinectl/cli.h"
#include "cmd/moatlinectl/procnet.h"
#include "cmd/moatlinectl/rules.h"
#include "cmd/moatlinectl/run_tool.h"
#include "platform/base/text.h"

namespace moatline::ctl {

namespace {

using Clock = std::chrono::steady_clock;

// A source that failed: one line for the journal; its *_up gauge says so.
void warn(const std::string& what) {
  std::fprintf(stderr, "moatlinectl: metrics: %s\n", what.c_str());
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The save tools of one family: both back-ends, then the plain tool of
// systems without the split.
struct SaveTool {
  const char* backend;
  std::string path;
};
std::vector<SaveTool> saveTools(bool ipv6) {
  std::string tool = ipv6 ? "/usr/sbin/ip6tables" : "/usr/sbin/iptables";
  return {{"nft", tool + "-nft-save"}, {"legacy", tool + "-legacy-save"}, {"", tool + "-save"}};
}


}  // namespace


namespace {

// Reads `path` whole; ENOENT when it does not exist.
Result<std::string> readState(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::FromErrno(errno);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace


void CollectSets(Exposition& out) {
  auto sets = OpenSets();
  if (!sets.ok()) warn("sets: " + sets.error().Message());
  for (const fleet::SetDefinition& d : fleet::kSets) {
    std::string name(d.name);
    Labels set{{"set", name}};
    auto up = [&](bool ok) {
      out.Gauge("moatline_set_up",
                "1 when the kernel IP set exists as hash:net of its family and could be read.",
                set, ok ? 1 : 0);
    };
    if (!sets.ok()) {
      up(false);
      continue;
    }
    auto h = sets->Header(name);
    if (!h.ok() || h->type != fleet::kSetType || h->family != d.family) {
      warn("set " + name + ": " +
           (h.ok() ? "type " + h->type + " family " + std::to_string(h->family) +
                         ", not hash:net of its family"
                   : h.error().Message()));
      up(false);
      continue;
    }
    uint64_t entries = 0;
    if (h->elements) {
      entries = *h->elements;
    } else {
      // Older kernels do not tell the fill; count the members as they stream.
      Status s = sets->List(name, {nullptr, [&](const netlink::SetMember&) { ++entries; }});
      if (!s.ok()) {
        warn("set " + name + ": " + s.error().Message());
        up(false);
        continue;
      }
    }
    up(true);
    out.Gauge("moatline_set_entries", "Entries in the kernel IP set.", set,
              static_cast<double>(entries));
    out.Gauge("moatline_set_max_entries",
              "The set's maxelem: entries it takes before refusing new blocks.", set,
              h->maxelem.value_or(fleet::kDefaultMaxelem));
    if (h->memsize) {
      out.Gauge("moatline_set_memory_bytes", "Kernel memory the set takes.", set, *h->memsize);
    }
  }
}

void CollectRules(Exposition& out) {
  for (const fleet::SetDefinition& d : fleet::kSets) {
    std::string name(d.name);
    bool read = false, found = false;
    for (const SaveTool& t : saveTools(d.bits == 128)) {
      // The plain tool is one of the two back-ends behind an alternative.
      if (read && t.backend[0] == '\0') break;
      auto save = RunTool({t.path, "-c"});
      if (!save.ok()) continue;
      read = true;
      found = found || FindDropRule(*save, name).found;
      for (const DropRuleCounters& r : DropRules(*save, name)) {
        Labels l{{"set", name},
                 {"backend", t.backend[0] ? t.backend : "default"},
                 {"table", r.table},
                 {"chain", r.chain},
                 {"rule", std::to_string(r.position)}};
        out.Counter("moatline_dropped_packets_total",
                    "Packets dropped by a packet-filter rule matching the set's members.", l,
                    static_cast<double>(r.packets));
        out.Counter("moatline_dropped_bytes_total",
                    "Bytes dropped by a packet-filter rule matching the set's members.",
                    std::move(l), static_cast<double>(r.bytes));
      }
    }
    Labels set{{"set", name}};
    out.Gauge("moatline_rules_up", "1 when the packet filter's rules for the set's family were read.",
              set, read ? 1 : 0);
    if (!read) {
      warn("rules for " + name + ": no " + (d.bits == 128 ? "ip6tables" : "iptables") +
           "-save could run");
      continue;
    }
    out.Gauge("moatline_drop_rule",
              "1 when a rule on the way of incoming packets drops the set's members.", set,
              found ? 1 : 0);
  }
}

void CollectDaemon(Exposition& out) {
  auto l = FindListener(kEndpointAddr, kEndpointPort);
  bool listening = l.ok() || l.error().Code() != std::errc::no_such_file_or_directory;
  out.Gauge("moatline_daemon_listening", "1 when a process listens on 127.0.0.1:1621.", {},
            listening ? 1 : 0);
  if (l.ok() && l->startTime) {
    out.Gauge("moatline_daemon_start_time_seconds",
              "When the process listening on 127.0.0.1:1621 started, since the epoch.", {},
              *l->startTime);
  } else if (listening) {
    warn("daemon: " + l.error().Message());
  }
}

namespace {

// Live recorders: their heartbeat keys, counted with SCAN (never KEYS).
Result<int64_t> countRecorders(redis::Client& client) {
  std::string match = std::string(fleet::kRecorderKeyPrefix) + "*";
  std::string cursor = "0";
  int64_t n = 0;
  // A keyspace of a few million keys at 1000 a step; then it gives up.
  for (int step = 0; step < 10000; ++step) {
    auto r = client.DoBlocking(Context::Background(),
                               {"scan", cursor, "match", match, "count", "1000"});
    if (!r.ok()) return r.error();
    if (!r->IsAggregate() || r->elements.size() != 2 || !r->elements[0].IsString() ||
        !r->elements[1].IsAggregate()) {
      return Error("unexpected SCAN reply");
    }
    n += static_cast<int64_t>(r->elements[1].elements.size());
    cursor = r->elements[0].str;
    if (cursor == "0") return n;
  }
  return Error("SCAN did not finish");
}

// A number sent as a bulk string (RESP2) or a double (RESP3).
std::optional<double> numberOf(const resp::Value& v) {
  if (v.type == resp::Type::Double) return v.dbl;
  if (v.type == resp::Type::Integer) return static_cast<double>(v.integer);
  if (!v.IsString()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v.str.c_str(), &end);
  if (end == v.str.c_str() || *end != '\0') return std::nullopt;
  return d;
}

// The Redis server's clock in milliseconds (TIME: seconds, microseconds).
Result<double> serverMillis(redis::Client& client) {
  auto r = client.DoBlocking(Context::Background(), {"time"});
  if (!r.ok()) return r.error();
  if (!r->IsAggregate() || r->elements.size() != 2) return Error("unexpected TIME reply");
  auto s = numberOf(r->elements[0]), us = numberOf(r->elements[1]);
  if (!s || !us) return Error("unexpected TIME reply");
  return *s * 1000 + *us / 1000;
}

// The record: its size, and how long ago its newest member was written.
void collectRecord(Exposition& out, redis::Client& client) {
  std::string key(fleet::kBlocksKey);
  auto n = client.DoBlocking(Context::Background(), {"zcard", key});
  if (!n.ok() || n->type != resp::Type::Integer) {
    warn("record: ZCARD: " + (n.ok() ? std::string("unexpected reply") : n.error().Message()));
    return;
  }
  out.Gauge("moatline_record_members", "Members of the fleet's record of blocks in Redis.", {},
            static_cast<double>(n->integer));
  if (n->integer == 0) return;
  auto newest = client.DoBlocking(Context::Background(), {"zrange", key, "-1", "-1", "withscores"});
  auto now = serverMillis(client);
  if (!newest.ok() || !now.ok()) {
    warn("record: " + (newest.ok() ? now.error().Message() : newest.error().Message()));
    return;
  }
  // RESP2: [member, score]; RESP3: [[member, score]].
  const resp::Value* pair = &*newest;
  if (pair->elements.size() == 1 && pair->elements[0].IsAggregate()) pair = &pair->elements[0];
  std::optional<double> score =
      pair->elements.size() == 2 ? numberOf(pair->elements[1]) : std::nullopt;
  if (!score) {
    warn("record: unexpected ZRANGE reply");
    return;
  }
  out.Gauge("moatline_record_newest_age_seconds",
            "Age of the newest member of the record, by the Redis server's clock.", {},
            std::max(0.0, (*now - *score) / 1000));
}

}  // namespace

void CollectRedis(Exposition& out, const Result<Settings>& settings) {
  auto down = [&](const std::string& why) {
    warn("redis: " + why);
    out.Gauge("moatline_redis_up", "1 when Redis answers PING with the daemon's settings.", {}, 0);
  };
  if (!settings.ok()) return down("settings: " + settings.error().Message());
  auto client = ConnectRedis(settings.value());
  if (!client.ok()) return down(settings->options.address + ": " + client.error().Message());
  // The round trip of one PING on the open connection, without the dial.
  Clock::time_point start = Clock::now();
  auto pong = (*client)->DoBlocking(Context::Background(), {"ping"});
  Clock::duration rtt = Clock::now() - start;
  if (!pong.ok()) {
    (*client)->Close();
    return down(settings->options.address + ": " + pong.error().Message());
  }
  out.Gauge("moatline_redis_up", "1 when Redis answers PING with the daemon's settings.", {}, 1);
  out.Gauge("moatline_redis_round_trip_seconds", "Round trip of one PING to Redis.", {},
            seconds(rtt));

  auto subscribers = Subscribers(**client);
  auto recorders = countRecorders(**client);
  if (subscribers.ok() && recorders.ok()) {
    const char* help =
        "Subscribers of the block channel: hosts, and recorders (those with a live heartbeat).";
    out.Gauge("moatline_subscribers", help, {{"role", "host"}},
              static_cast<double>(std::max<int64_t>(0, *subscribers - *recorders)));
    out.Gauge("moatline_subscribers", help, {{"role", "recorder"}},
              static_cast<double>(*recorders));
  } else {
    warn("subscribers: " +
         (subscribers.ok() ? recorders.error().Message() : subscribers.error().Message()));
  }
  collectRecord(out, **client);
  (*client)->Close();
}

void AddSyncState(Exposition& out, const SyncState& s) {
  out.Gauge("moatline_sync_last_success_timestamp_seconds",
            "When the last successful sync of this host finished, by the Redis server's clock.",
            {}, s.finishedMs / 1000.0);
  const std::pair<const char*, const std::optional<int64_t>*> counts[] = {
      {"read", &s.read},           {"added", &s.added},     {"expired", &s.expired},
      {"unblocked", &s.unblocked}, {"refused", &s.refused}, {"skipped", &s.skipped},
  };
  for (const auto& [kind, value] : counts) {
    if (!*value) continue;
    out.Gauge("moatline_sync_last_entries",
              "Entries of the last successful sync, by what became of them.", {{"kind", kind}},
              static_cast<double>(**value));
  }
  if (s.lacking) {
    out.Gauge("moatline_drift_members",
              "Recorded members this host's sets lacked at the last sync (refused, expired and "
              "unblocked ones aside).",
              {}, static_cast<double>(*s.lacking));
  }
}

void CollectSync(Exposition& out, const std::string& stateDir) {
  std::string path = stateDir + "/" + kSyncStateFile;
  auto up = [&](bool ok) {
    out.Gauge("moatline_sync_state_up", "1 when the last successful sync's result was read.", {},
              ok ? 1 : 0);
  };
  auto text = readState(path);
  if (!text.ok()) {
    bool none = text.error().Code() == std::errc::no_such_file_or_directory;
    warn(path + ": " + (none ? std::string("no sync has finished yet") : text.error().Message()));
    return up(false);
  }
  auto s = ParseSyncState(*text);
  if (!s.ok()) {
    warn(path + ": " + s.error().Message());
    return up(false);
  }
  up(true);
  AddSyncState(out, *s);
}

void CollectCanary(Exposition& out, const std::string& stateDir) {
  std::string path = stateDir + "/" + kCanaryStateFile;
  auto text = readState(path);
  if (!text.ok()) {
    if (text.error().Code() != std::errc::no_such_file_or_directory) {
      warn(path + ": " + text.error().Message());
    }
    return;
  }
  std::optional<double> finished, success, rtt;
  Status st = FlatJson(*text).Read([&](const std::string& key, std::string_view v) -> Status {
    std::optional<double>* field = key == "finished_ms" ? &finished
                                   : key == "success"   ? &success
                                   : key == "round_trip_ms" ? &rtt
                                                            : nullptr;
    if (field) *field = std::strtod(std::string(v).c_str(), nullptr);
    return {};
  });
  if (!st.ok() || !finished || !success) {
    warn(path + ": " + (st.ok() ? std::string("no finished_ms or success") : st.error().Message()));
    return;
  }
  out.Gauge("moatline_canary_success",
            "1 when the last canary's block through 127.0.0.1:1621 reached this host's set.", {},
            *success == 1 ? 1 : 0);
  out.Gauge("moatline_canary_last_run_timestamp_seconds", "When the last canary ran.", {},
            *finished / 1000);
  if (*success == 1 && rtt) {
    out.Gauge("moatline_canary_round_trip_seconds",
              "From the last canary's block request until its address was in the set.", {},
              *rtt / 1000);
  }
}

namespace {

// Runs the canary command itself and keeps its result in the state folder.
Status runCanary(Cli& cli, const std::string& stateDir) {
  char name[] = "canary";
  char* canaryArgs[] = {name, nullptr};
  Report c = CanaryCommand(cli, std::span<char*>(canaryArgs, 1));
  if (!c.ok) warn("canary: " + (c.error.empty() ? c.text : c.error));
  const Json* rtt = c.Find("round_trip_ms");
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string json = Sprintf("{\"finished_ms\":%lld,\"success\":%d", static_cast<long long>(now),
                             c.ok ? 1 : 0);
  if (c.ok && rtt && rtt->Number()) json += Sprintf(",\"round_trip_ms\":%.3f", *rtt->Number());
  return WriteFileAtomically(stateDir + "/" + kCanaryStateFile, json + "}\n", 0600);
}

}  // namespace

Report MetricsCommand(Cli& cli, std::span<char*> args) {
  std::optional<std::string> textfile, stateDir;
  bool canary = false;
  enum { kTextfile = 1, kStateDir, kCanary };
  static constexpr option kOptions[] = {
      {"textfile", required_argument, nullptr, kTextfile},
      {"state-dir", required_argument, nullptr, kStateDir},
      {"canary", no_argument, nullptr, kCanary},
  };
  auto operands = ParseOptions(cli, args, kOptions, [&](int c, const char* value) {
    if (c == kCanary) {
      canary = true;
    } else if (value == nullptr || *value == '\0') {
      return false;
    } else {
      (c == kTextfile ? textfile : stateDir) = value;
    }
    return true;
  });
  if (!operands.ok()) return UsageError("metrics", operands.error().Message());
  if (!operands->empty()) return UsageError("metrics", "takes no operands");

  Exposition out;
  CollectSets(out);
  CollectRules(out);
  CollectDaemon(out);
  CollectRedis(out, LoadSettings(cli));
  std::string state = StateDirectory(stateDir, std::getenv("STATE_DIRECTORY"));
  CollectSync(out, state);
  if (canary) {
    Status kept = runCanary(cli, state);
    if (!kept.ok()) return Report::Failure(1, "canary: " + kept.error().Message());
  }
  CollectCanary(out, state);
  Report r;
  if (!textfile) {
    r.text = out.Text();
    r.Field("metrics", r.text);
    return r;
  }
  Status written = WriteFileAtomically(*textfile, out.Text());
  if (!written.ok()) return Report::Failure(1, written.error().Message());
  r.Field("textfile", *textfile);
  return r;
}

}  // namespace moatline::ctl
