#pragma once

// The operator's checks of one host: are blocks enforced here, and does this
// host's daemon reach the fleet's channel? Each check gives a verdict and,
// when it does not pass, what to do.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/moatlinectl/record_store.h"
#include "cmd/moatlinectl/report.h"
#include "internal/fleet.h"
#include "platform/base/error.h"
#include "platform/netlink/ipset_query.h"
#include "platform/redis/client.h"
#include "platform/redis/options.h"

namespace moatline::ctl {

// The fleet's names, as C strings for messages (the literals behind the
// views are terminated).
inline constexpr const char* kSet4 = fleet::kSet4.data();
inline constexpr const char* kSet6 = fleet::kSet6.data();
inline constexpr const char* kChannel = fleet::kChannel.data();
inline constexpr uint32_t kEndpointAddr = 0x7f000001;  // 127.0.0.1
inline constexpr uint16_t kEndpointPort = 1621;

enum class Verdict { kPass, kWarn, kFail };
const char* VerdictName(Verdict v);  // "pass", "warn", "fail"

struct CheckResult {
  std::string name;  // "set blackhole4", "redis", ...
  Verdict verdict = Verdict::kPass;
  std::string detail;  // what was found
  std::string fix;     // what to do; empty when it passes
  // What was found item by item, shown under the check whatever its
  // verdict: {what, why}, e.g. {"127.0.0.0/8", "loopback"}.
  std::vector<std::pair<std::string, std::string>> notes = {};
};

// Where the daemon's Redis settings came from, for messages.
struct Settings {
  redis::Options options;
  std::string source;  // "/etc/default/moatline-firewall", "the environment"
  std::string neverBlock = {};  // MOATLINE_NEVER_BLOCK as given
};

// A Redis client for one short exchange with the daemon's settings: one
// attempt per command, one dial per attempt.
Result<std::shared_ptr<redis::Client>> ConnectRedis(const Settings& settings);
// PUBSUB NUMSUB of the block channel.
Result<int64_t> Subscribers(redis::Client& client);

// The absolute path of the helper program `name` in the system's folders
// (/usr/sbin, /usr/bin, /sbin, /bin, in that order); none when absent.
std::optional<std::string> ToolPath(std::string_view name);
// RunTool (run_tool.h) of the helper program argv[0] found by its ToolPath:
// its standard output, or none when it is missing, could not run or failed.
std::optional<std::string> RunToolByName(const std::vector<std::string>& argv);

// The checks of the two sets: existence, type hash:net, family, fill
// against maxelem (a warning from 80 %, a failure when full).
CheckResult CheckSet(netlink::IpSetClient& sets, const char* setName, uint8_t family);
// The packet filter's rule that drops the members of the set (IPv4 rules
// for blackhole4, IPv6 rules for blackhole6), from the save tools' output.
CheckResult CheckRule(const char* setName, bool ipv6);
// The daemon: the owner of the 127.0.0.1:1621 listener of this network
// namespace, with CAP_NET_ADMIN.
CheckResult CheckDaemon();
// Redis reachable and the daemon's credentials accepted; then the hosts
// among the subscribers of the channel (the live recorders subtracted)
// against `expect` (none: at least one); then the record.
std::vector<CheckResult> CheckRedis(const Settings& settings, std::optional<int64_t> expect);

// The fleet's record: recorders alive (heartbeat keys) and the newest
// record's age; a warning when recorders stopped and when it cannot be read.
CheckResult CheckRecord(const Result<RecordHealth>& health);

// Every check, in the order above.
std::vector<CheckResult> RunDoctor(const Settings& settings, std::optional<int64_t> expect);

// "PASS  name  detail" lines, with "      fix: ..." under a failure or
// warning and each note as "      WHAT  WHY" (control characters escaped:
// notes come from the kernel and from settings).
std::string FormatText(const std::vector<CheckResult>& results);
// {"ok":bool,"checks":[{"name":..,"verdict":..,"detail":..,"fix":..}]}
// (notes go to the command's own fields)
std::string FormatJson(const std::vector<CheckResult>& results);
// 0 when every check passes, 3 when the worst is a warning, 1 on a failure.
int ExitStatus(const std::vector<CheckResult>& results);

}  // namespace moatline::ctl
