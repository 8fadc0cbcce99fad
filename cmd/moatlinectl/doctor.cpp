#include "cmd/moatlinectl/doctor.h"

#include <errno.h>
#include <linux/netfilter.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/moatlinectl/cli.h"
#include "cmd/moatlinectl/procnet.h"
#include "cmd/moatlinectl/protect.h"
#include "cmd/moatlinectl/record_store.h"
#include "internal/localdb/redis.h"
#include "cmd/moatlinectl/rules.h"
#include "cmd/moatlinectl/run_tool.h"
#include "platform/base/text.h"
#include "platform/redis/errors.h"

namespace moatline::ctl {

namespace {

constexpr int kCapNetAdmin = 12;

// Where helper programs are looked for, in order: the system's own folders
// only. Neither PATH nor any other variable of the caller reaches them.
constexpr const char* kToolFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

}  // namespace

std::optional<std::string> ToolPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const char* folder : kToolFolders) {
    std::string path = std::string(folder) + "/" + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::optional<std::string> RunToolByName(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::optional<std::string> path = ToolPath(argv[0]);
  if (!path) return std::nullopt;
  std::vector<std::string> absolute = argv;
  absolute[0] = *path;
  auto out = RunTool(absolute);
  if (!out.ok()) return std::nullopt;
  return std::move(out.value());
}

namespace {

std::string createCommand(const char* setName, uint8_t family) {
  return Sprintf("ipset create %s %s family %s maxelem %u", setName,
                 std::string(fleet::kSetType).c_str(), fleet::FamilyName(family).c_str(),
                 static_cast<unsigned>(fleet::kDefaultMaxelem));
}

CheckResult fail(std::string name, std::string detail, std::string fix) {
  return {std::move(name), Verdict::kFail, std::move(detail), std::move(fix)};
}

bool authRefused(const Error& e) {
  const std::string& t = e.Root().Text();
  return t.rfind("WRONGPASS", 0) == 0 || t.rfind("NOAUTH", 0) == 0 || t.rfind("NOPERM", 0) == 0;
}

}  // namespace

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kPass:
      return "pass";
    case Verdict::kWarn:
      return "warn";
    case Verdict::kFail:
      return "fail";
  }
  return "fail";
}

Result<std::shared_ptr<redis::Client>> ConnectRedis(const Settings& settings) {
  redis::Options o = settings.options;
  o.maxAttempts = 1;
  o.dialAttempts = 1;
  o.dialTimeout = redis::Duration(3000);
  o.poolSize = 2;
  o.libName = "moatlinectl";
  auto client = redis::Client::Create(std::move(o));
  if (!client.ok()) return client.error();
  auto pong = (*client)->DoBlocking(Context::Background(), {"ping"});
  if (!pong.ok()) {
    (*client)->Close();
    return pong.error();
  }
  return client;
}

Result<int64_t> Subscribers(redis::Client& client) {
  auto r = client.DoBlocking(Context::Background(), {"pubsub", "numsub", kChannel});
  if (!r.ok()) return r.error();
  // ["blackhole", n] (a map in some RESP3 servers: the same two elements).
  if (!r->IsAggregate() || r->elements.size() != 2 || r->elements[1].type != resp::Type::Integer) {
    return Error("unexpected PUBSUB NUMSUB reply");
  }
  return r->elements[1].integer;
}

CheckResult CheckSet(netlink::IpSetClient& sets, const char* setName, uint8_t family) {
  std::string name = std::string("set ") + setName;
  auto h = sets.Header(setName);
  if (!h.ok()) {
    if (h.error().Code() == std::errc::no_such_file_or_directory) {
      return fail(name, "missing: blocks for it are refused by the kernel",
                  "create it: " + createCommand(setName, family) +
                      " (the service's start creates it when missing)");
    }
    return fail(name, "cannot read it: " + h.error().Message(),
                "run as root (CAP_NET_ADMIN) in the daemon's network namespace");
  }
  if (h->type != "hash:net" || h->family != family) {
    return fail(name,
                "type " + h->type + " family " + fleet::FamilyName(h->family) +
                    ", expected hash:net family " + fleet::FamilyName(family),
                "recreate it (ipset destroy " + std::string(setName) +
                    " after removing its rules), then " + createCommand(setName, family));
  }
  uint32_t maxelem = h->maxelem.value_or(65536);
  uint64_t elements = 0;
  if (h->elements) {
    elements = *h->elements;
  } else {
    // Older kernels do not tell the fill; count the members as they stream.
    Status s = sets.List(setName, {nullptr, [&](const netlink::SetMember&) { ++elements; }});
    if (!s.ok()) return fail(name, "cannot list it: " + s.error().Message(), "");
  }
  unsigned percent = static_cast<unsigned>(elements * 100 / (maxelem ? maxelem : 1));
  std::string detail =
      Sprintf("hash:net family %s, %llu of maxelem %u entries (%u%%)", fleet::FamilyName(family).c_str(),
              static_cast<unsigned long long>(elements), maxelem, percent);
  if (elements >= maxelem) {
    return fail(
        name, detail + ": full, new blocks are refused silently",
        "raise MOATLINE_MAXELEM and recreate the set (ipset create " + std::string(setName) +
            "-new ... maxelem N; ipset swap; ipset destroy), or expire entries (docs/deploy.md)");
  }
  if (percent >= 80) {
    return {name, Verdict::kWarn, detail + ": nearly full",
            "plan a larger maxelem before the set fills (docs/deploy.md, sizing sets)"};
  }
  return {name, Verdict::kPass, detail, ""};
}

CheckResult CheckRule(const char* setName, bool ipv6) {
  std::string tool = ipv6 ? "ip6tables" : "iptables";
  std::string name = "rule " + std::string(setName);
  bool ran = false;
  std::optional<std::string> misplaced;
  // Both back-ends (a rule in either one acts), then the plain tool of
  // systems without the split.
  for (const std::string& save : {tool + "-nft-save", tool + "-legacy-save", tool + "-save"}) {
    if (ran && save == tool + "-save") break;
    auto out = RunToolByName({save});
    if (!out) continue;
    ran = true;
    DropRuleVerdict v = FindDropRule(*out, setName);
    if (!v.found) continue;
    std::string where = save + ": " + v.where + ": " + v.rule;
    if (!v.afterEstablished) return {name, Verdict::kPass, where, ""};
    misplaced = where;
  }
  if (!ran) return fail(name, tool + "-save could not run", "install iptables and run as root");
  std::string insert = tool + " -I INPUT 1 -m set --match-set " + setName + " src -j DROP";
  if (misplaced) {
    return fail(
        name,
        *misplaced +
            " comes after an ESTABLISHED accept: open connections of a blocked client stay open",
        "put the drop rule before the ESTABLISHED accept, e.g. " + insert +
            " (or in raw PREROUTING, docs/deploy.md)");
  }
  return fail(name,
              "no " + tool + " rule drops members of " + setName + ": blocks are not enforced",
              insert + " (docs/deploy.md, drop-rule placement)");
}

CheckResult CheckDaemon() {
  auto l = FindListener(kEndpointAddr, kEndpointPort);
  if (!l.ok()) {
    if (l.error().Code() == std::errc::no_such_file_or_directory) {
      return fail("daemon", "nothing listens on 127.0.0.1:1621 in this network namespace",
                  "start it: systemctl start moatline-firewall; journalctl -u moatline-firewall "
                  "says why it stopped");
    }
    return fail("daemon", l.error().Message(), "run moatlinectl as root");
  }
  std::string who = Sprintf("%s (pid %d) listens on 127.0.0.1:1621", l->name.c_str(), int(l->pid));
  if (!(l->capEff & (uint64_t{1} << kCapNetAdmin))) {
    return fail(
        "daemon",
        who + " without CAP_NET_ADMIN: the kernel refuses its adds, yet it logs \"was blocked\"",
        "run it with AmbientCapabilities=CAP_NET_ADMIN (the packaged unit does)");
  }
  return {"daemon", Verdict::kPass, who + " with CAP_NET_ADMIN", ""};
}

CheckResult CheckRecord(const Result<RecordHealth>& health) {
  if (!health.ok()) {
    return {"record", Verdict::kWarn, "cannot read the fleet's record: " + health.error().Message(),
            "allow this user the record's commands (docs/deploy.md, Redis ACL)"};
  }
  std::string newest = health->newestAgeMs
                           ? "newest record " + HumanAge(*health->newestAgeMs) + " old"
                           : "the record is empty";
  std::string detail = Sprintf("%lld recorder(s) alive, ", static_cast<long long>(health->recorders)) +
                       newest;
  if (health->recorders == 0 && health->newestAgeMs) {
    return {"record", Verdict::kWarn, detail + ": blocks are no longer recorded",
            "run moatlinectl record (moatline-recorder.service) on two or more hosts"};
  }
  return {"record", Verdict::kPass, detail, ""};
}

std::vector<CheckResult> CheckRedis(const Settings& settings, std::optional<int64_t> expect) {
  std::vector<CheckResult> out;
  const std::string& addr = settings.options.address;
  auto client = ConnectRedis(settings);
  if (!client.ok()) {
    const Error& e = client.error();
    if (redis::IsReplyError(e.Code())) {
      std::string fix =
          authRefused(e)
              ? "correct REDIS_USER / REDIS_PASSWORD in " + settings.source +
                    " (the user needs PING, PUBLISH, SUBSCRIBE and PUBSUB NUMSUB on \"blackhole\")"
              : "check the server's ACL and settings for this user";
      out.push_back(
          fail("redis", "Redis at " + addr + " refused the daemon's login: " + e.Message(), fix));
    } else {
      out.push_back(fail("redis", "Redis at " + addr + " is unreachable: " + e.Message(),
                         "start Redis or correct REDIS_HOST / REDIS_SSL in " + settings.source));
    }
    out.push_back(fail("subscribers", "unknown: Redis not reachable", ""));
    return out;
  }
  out.push_back({"redis", Verdict::kPass,
                 "Redis at " + addr + (settings.options.tls ? " (TLS)" : "") +
                     " answers PING with the daemon's settings from " + settings.source,
                 ""});
  auto n = Subscribers(**client);
  // Recorders subscribe too: the hosts are the subscribers that are not.
  auto record = ReadRecordHealth(**client, Context::Background());
  (*client)->Close();
  if (!n.ok()) {
    out.push_back(fail("subscribers", "PUBSUB NUMSUB failed: " + n.error().Message(),
                       "allow PUBSUB NUMSUB to this user (docs/deploy.md, Redis ACL)"));
    return out;
  }
  int64_t recorders = record.ok() ? record->recorders : 0;
  int64_t hosts = *n - recorders;
  std::string detail = Sprintf("%lld subscriber(s) on \"blackhole\"", static_cast<long long>(*n));
  if (recorders > 0) {
    detail += Sprintf(" (%lld host(s), %lld recorder(s))", static_cast<long long>(hosts),
                      static_cast<long long>(recorders));
  }
  if (expect) {
    detail += Sprintf(", %lld expected", static_cast<long long>(*expect));
    if (hosts < *expect) {
      out.push_back(
          fail("subscribers", detail + ": some hosts do not receive blocks",
               "run moatlinectl doctor on each host; check that every daemon uses the same Redis"));
    } else if (hosts > *expect) {
      out.push_back({"subscribers", Verdict::kWarn, detail,
                     "another fleet or a stray subscriber shares this channel (docs/deploy.md)"});
    } else {
      out.push_back({"subscribers", Verdict::kPass, detail, ""});
    }
  } else if (hosts <= 0) {
    out.push_back(fail("subscribers", detail + ": no daemon receives blocks",
                       "start the daemon; check that it uses this Redis"));
  } else {
    out.push_back({"subscribers", Verdict::kPass, detail, ""});
  }
  out.push_back(CheckRecord(record));
  return out;
}

std::vector<CheckResult> RunDoctor(const Settings& settings, std::optional<int64_t> expect) {
  std::vector<CheckResult> out;
  auto sets = netlink::IpSetClient::Open();
  if (sets.ok()) {
    out.push_back(CheckSet(*sets, kSet4, NFPROTO_IPV4));
    out.push_back(CheckSet(*sets, kSet6, NFPROTO_IPV6));
  } else {
    for (const char* s : {kSet4, kSet6}) {
      out.push_back(fail(std::string("set ") + s, "no netlink socket: " + sets.error().Message(),
                         "run as root"));
    }
  }
  out.push_back(CheckRule(kSet4, false));
  out.push_back(CheckRule(kSet6, true));
  out.push_back(CheckDaemon());
  for (CheckResult& r : CheckRedis(settings, expect)) out.push_back(std::move(r));
  out.push_back(CheckProtections(settings));
  return out;
}

std::string FormatText(const std::vector<CheckResult>& results) {
  std::string out;
  for (const CheckResult& r : results) {
    const char* v = r.verdict == Verdict::kPass   ? "PASS"
                    : r.verdict == Verdict::kWarn ? "WARN"
                                                  : "FAIL";
    // Details quote the kernel (set types, process names) and Redis (its
    // error replies): control characters are escaped.
    out += Sprintf("%s  %-16s %s\n", v, r.name.c_str(), Printable(r.detail).c_str());
    if (r.verdict != Verdict::kPass && !r.fix.empty()) {
      out += "      fix: " + Printable(r.fix) + "\n";
    }
    for (const auto& [what, why] : r.notes) {
      out += Sprintf("      %-24s %s\n", Printable(what).c_str(), Printable(why).c_str());
    }
  }
  return out;
}

std::string FormatJson(const std::vector<CheckResult>& results) {
  std::string out = Sprintf("{\"ok\":%s,\"checks\":[", ExitStatus(results) == 0 ? "true" : "false");
  for (size_t i = 0; i < results.size(); ++i) {
    const CheckResult& r = results[i];
    if (i) out += ",";
    out += "{\"name\":" + JsonString(r.name) + ",\"verdict\":\"" + VerdictName(r.verdict) +
           "\",\"detail\":" + JsonString(r.detail) + ",\"fix\":" + JsonString(r.fix) + "}";
  }
  return out + "]}\n";
}

int ExitStatus(const std::vector<CheckResult>& results) {
  int status = 0;
  for (const CheckResult& r : results) {
    if (r.verdict == Verdict::kFail) return 1;
    if (r.verdict == Verdict::kWarn) status = 3;
  }
  return status;
}

}  // namespace moatline::ctl

namespace moatline::ctl {

Report DoctorCommand(Cli& cli, std::span<char*> args) {
  std::optional<int64_t> expect;
  enum { kExpect = 1 };
  static constexpr option kOptions[] = {{"expect", required_argument, nullptr, kExpect}};
  auto operands = ParseOptions(cli, args, kOptions, [&](int, const char* value) {
    auto n = localdb::parseInt(value);
    if (!n.ok() || *n < 0) return false;
    expect = *n;
    return true;
  });
  if (!operands.ok()) return UsageError("doctor", operands.error().Message());
  if (!operands->empty()) return UsageError("doctor", "takes no operands");
  auto settings = LoadSettings(cli);
  if (!settings.ok()) return Report::Failure(1, settings.error().Message());

  std::vector<CheckResult> results = RunDoctor(*settings, expect);
  Report r;
  r.status = ExitStatus(results);
  r.ok = r.status == 0;
  r.text = FormatText(results);
  Json checks = Json::Array{};
  Json protectedList;
  for (const CheckResult& c : results) {
    checks.Push(Json::Object{{"name", c.name},
                             {"verdict", VerdictName(c.verdict)},
                             {"detail", c.detail},
                             {"fix", c.fix}});
    if (c.name != "protected") continue;
    protectedList = Json::Array{};
    for (const auto& [network, why] : c.notes) {
      protectedList.Push(Json::Object{{"network", network}, {"why", why}});
    }
  }
  r.Field("checks", std::move(checks));
  r.Field("protected", std::move(protectedList));
  return r;
}

}  // namespace moatline::ctl
