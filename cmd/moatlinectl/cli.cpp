#include "cmd/moatlinectl/cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "cmd/moatlinectl/envfile.h"
#include "cmd/moatlinectl/fleet_state.h"
#include "internal/localdb/redis.h"
#include "platform/base/text.h"
#include "platform/log/log.h"


namespace moatline::ctl {

namespace {

constexpr Command kCommands[] = {
    {"doctor", "doctor [--expect N]", "check that blocks are enforced on this host", DoctorCommand},
    {"canary", "canary", "block a test address through the local endpoint and verify it",
     CanaryCommand},
    {"block", "block [--fleet] ADDRESS",
     "add to this host's set (--fleet: publish to every host and record it)", BlockCommand},
    {"unblock", "unblock [--fleet] ADDRESS",
     "remove from this host's set (--fleet: and record the unblock for every host)",
     UnblockCommand},
    {"list", "list [SET]", "print the members of blackhole4 and blackhole6", ListCommand},
    {"sync", "sync [--since DURATION|last] [--dry-run] [--state-dir DIR] [--deadline DURATION]",
     "bring this host's sets up to the fleet's record in Redis (exit 4: members refused)",
     SyncCommand},
    {"record", "record [--retention DURATION]",
     "keep the fleet's record of blocks in Redis (a service)", RecordCommand},
    {"ensure-sets", "ensure-sets", "create the sets when missing (MOATLINE_MAXELEM entries)",
     EnsureSetsCommand},
    {"metrics", "metrics [--textfile PATH]", "print this host's metrics for Prometheus",
     MetricsCommand},
};

enum GlobalOption { kEnvFile = 1000, kFromEnvironment, kJson, kVerbose, kHelp };
constexpr option kGlobalOptions[] = {
    {"env-file", required_argument, nullptr, kEnvFile},
    {"from-environment", no_argument, nullptr, kFromEnvironment},
    {"json", no_argument, nullptr, kJson},
    {"verbose", no_argument, nullptr, kVerbose},
    {"help", no_argument, nullptr, kHelp},
};

// The daemon's variables: the only ones taken from a settings file. Anything
// else there (PATH, LD_PRELOAD, SSL_CERT_FILE, ...) would change what this
// root process runs or trusts.
bool daemonVariable(std::string_view name) {
  return name.starts_with("REDIS_") || name.starts_with("MOATLINE_");
}

}  // namespace

std::span<const Command> Commands() { return kCommands; }

const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string UsageText() {
  std::string out =
      "usage: moatlinectl [--env-file FILE | --from-environment] [--json] [--verbose] COMMAND\n";
  for (const Command& c : kCommands) {
    out += Sprintf("  %-26s %.*s\n", std::string(c.synopsis).c_str(),
                   static_cast<int>(c.summary.size()), c.summary.data());
  }
  return out;
}

Report UsageError(std::string_view command, std::string_view what) {
  Report r = Report::Failure(2, std::string(command) + ": " + std::string(what));
  r.usage = true;
  return r;
}

Result<std::vector<std::string>> ParseOptions(Cli& cli, std::span<char*> args,
                                              std::span<const option> options,
                                              const std::function<bool(int, const char*)>& onOption) {
  std::vector<option> table(options.begin(), options.end());
  table.insert(table.end(), std::begin(kGlobalOptions), std::end(kGlobalOptions));
  table.push_back({nullptr, 0, nullptr, 0});
  std::string name = args.empty() ? "moatlinectl" : args[0];
  // getopt keeps its position in globals: 0 starts it afresh.
  optind = 0;
  opterr = 0;
  int argc = static_cast<int>(args.size());
  for (;;) {
    int index = -1;
    int c = getopt_long(argc, args.data(), ":h", table.data(), &index);
    if (c == -1) break;
    switch (c) {
      case kEnvFile:
        cli.envFile = optarg;
        break;
      case kFromEnvironment:
        cli.fromEnvironment = true;
        break;
      case kJson:
        cli.json = true;
        break;
      case kVerbose:
        cli.verbose = true;
        break;
      case 'h':
      case kHelp:
        std::fputs(UsageText().c_str(), stdout);
        std::exit(0);
      case ':':
        return Error(Sprintf("%s needs a value", args[optind - 1]));
      case '?':
        return Error(Sprintf("unknown option %s", args[optind - 1]));
      default:
        if (!onOption(c, optarg)) {
          return Error(index >= 0 ? Sprintf("bad value for --%s: %s", table[index].name,
                                            optarg ? Quote(optarg).c_str() : "none")
                                  : std::string("bad option"));
        }
    }
  }
  // The Redis client's own diagnostic lines only on request: the commands
  // report its failures themselves.
  if (!cli.verbose) log::RedisClient().SetSink([](std::string_view) {});
  std::vector<std::string> operands;
  for (int i = optind; i < argc; ++i) operands.emplace_back(args[i]);
  return operands;
}

Result<std::vector<std::string>> ParseFleetOptions(Cli& cli, std::span<char*> args,
                                                   FleetOptions& out) {
  enum { kFleet = 1, kRetention };
  static constexpr option kOptions[] = {{"fleet", no_argument, nullptr, kFleet},
                                        {"retention", required_argument, nullptr, kRetention}};
  return ParseOptions(cli, args, kOptions, [&](int c, const char* value) {
    if (c == kFleet) {
      out.fleetWide = true;
      return true;
    }
    auto d = ParseDuration(value);
    if (d.ok()) out.retentionMs = *d;
    return d.ok();
  });
}

Result<Settings> LoadSettings(const Cli& cli) {
  if (cli.fromEnvironment && cli.envFile) {
    return Error("--env-file and --from-environment exclude each other");
  }
  std::optional<std::string> path = cli.envFile;
  if (!path && !cli.fromEnvironment && ::access(kDefaultEnvFile, F_OK) == 0) {
    path = kDefaultEnvFile;
  }
  // With a file, the service sees the file's values and none of ours; only
  // the daemon's variables are taken from it.
  std::map<std::string, std::string, std::less<>> fromFile;
  if (path) {
    auto vars = ReadEnvFile(*path);
    if (!vars.ok()) return vars.error();
    for (const auto& [k, v] : *vars) {
      if (daemonVariable(k)) fromFile[k] = v;
    }
  }
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (path) {
      auto it = fromFile.find(name);
      if (it == fromFile.end()) return std::nullopt;
      return it->second;
    }
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  auto options = localdb::OptionsFromLookup(lookup);
  if (!options.ok()) return options.error();
  return Settings{std::move(options.value()), path ? *path : "the environment",
                  lookup("MOATLINE_NEVER_BLOCK").value_or("")};
}

Result<netlink::IpSetClient> OpenSets() {
  auto sets = netlink::IpSetClient::Open();
  if (!sets.ok()) return Error::Wrap("netlink socket", sets.error());
  return sets;
}

}  // namespace moatline::ctl
