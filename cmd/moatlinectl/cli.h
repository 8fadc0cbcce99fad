#pragma once

// moatlinectl's command line: the global options, the table of commands
// (one file each) and what several commands share (the daemon's settings,
// the kernel sets).
//
//   moatlinectl [--env-file FILE | --from-environment] [--json] [--verbose] COMMAND
//               [OPTIONS] [OPERANDS]
//
// Options are parsed with getopt_long: "--expect=3" and "--expect 3" are the
// same, and the global options may also follow the command.

#include <getopt.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/moatlinectl/doctor.h"
#include "cmd/moatlinectl/fleet_state.h"
#include "cmd/moatlinectl/report.h"
#include "platform/base/error.h"
#include "platform/netlink/ipset_query.h"

namespace moatline::ctl {

inline constexpr const char* kDefaultEnvFile = "/etc/default/moatline-firewall";

// The options every command takes.
struct Cli {
  std::optional<std::string> envFile;
  // The settings from the process's environment alone (the units': systemd
  // loaded the settings file), never from a file.
  bool fromEnvironment = false;
  bool json = false;
  bool verbose = false;
};

struct Command {
  std::string_view name;
  std::string_view synopsis;  // "doctor [--expect N]"
  std::string_view summary;   // one line
  // args[0] is the command's name; the rest its options and operands.
  Report (*run)(Cli& cli, std::span<char*> args);
};

// Every command, in the order the usage lists them.
std::span<const Command> Commands();
const Command* FindCommand(std::string_view name);

// A command's own options beside the global ones: `options` lists them as
// getopt_long does (without the terminating zero entry); `onOption` gets each
// one's `val` and argument and returns false to refuse it. Returns the
// operands, or a usage error ("doctor: --expect needs a number").
Result<std::vector<std::string>> ParseOptions(Cli& cli, std::span<char*> args,
                                              std::span<const option> options,
                                              const std::function<bool(int, const char*)>& onOption);

// The options of block and unblock: --fleet (the whole fleet, through
// Redis) and --retention DURATION (the record's, for the trim its writers
// share; 30 days by default).
struct FleetOptions {
  bool fleetWide = false;
  int64_t retentionMs = kDefaultRetentionMs;
};
Result<std::vector<std::string>> ParseFleetOptions(Cli& cli, std::span<char*> args,
                                                   FleetOptions& out);

// A usage error of `command`: exit status 2.
Report UsageError(std::string_view command, std::string_view what);

// The daemon's Redis settings: from --env-file, else (unless
// --from-environment) the settings file when it exists, else the environment.
Result<Settings> LoadSettings(const Cli& cli);

// The kernel IP sets of this host's network namespace.
Result<netlink::IpSetClient> OpenSets();

// The commands.
Report DoctorCommand(Cli& cli, std::span<char*> args);
Report CanaryCommand(Cli& cli, std::span<char*> args);
Report BlockCommand(Cli& cli, std::span<char*> args);
Report UnblockCommand(Cli& cli, std::span<char*> args);
Report ListCommand(Cli& cli, std::span<char*> args);
Report SyncCommand(Cli& cli, std::span<char*> args);
Report RecordCommand(Cli& cli, std::span<char*> args);

// sync's exit status when it completed but refused recorded members.
inline constexpr int kSyncRefusedStatus = 4;
Report EnsureSetsCommand(Cli& cli, std::span<char*> args);
Report MetricsCommand(Cli& cli, std::span<char*> args);

}  // namespace moatline::ctl
