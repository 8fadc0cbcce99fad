#pragma once

// moatlinectl metrics: this host's enforcement in the Prometheus text format
// for node-exporter's textfile collector. Each source (the kernel sets, the
// packet filter's rules, the daemon's listener, Redis, the last sync, the
// canary) adds its gauges; a source that fails sets its *_up gauge to 0 and
// the others still print, so the file is never empty.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/moatlinectl/doctor.h"
#include "cmd/moatlinectl/exposition.h"
#include "platform/base/error.h"

namespace moatline::ctl {

// Where the units keep their state when neither --state-dir nor
// $STATE_DIRECTORY says.
inline constexpr const char* kDefaultStateDir = "/var/lib/moatline";
// The last successful sync's result, in the state directory.
inline constexpr const char* kSyncStateFile = "sync.json";
// The last canary's result, written by `metrics --canary`, reported by
// every run after it: {"finished_ms":..,"success":0|1,"round_trip_ms":..}.
inline constexpr const char* kCanaryStateFile = "canary.json";

// --state-dir, else the first entry of $STATE_DIRECTORY (systemd separates
// several with ":"), else kDefaultStateDir.
std::string StateDirectory(const std::optional<std::string>& option, const char* environment);

// The sync's result: {"finished_ms":..,"since_ms":..,"read":N,"added":N,
// "expired":N,"unblocked":N,"refused":N,"skipped":N,"lacking":N}. Times are
// milliseconds of the Redis server's clock. Other keys are ignored; a count
// that is missing stays unknown.
struct SyncState {
  int64_t finishedMs = 0;
  std::optional<int64_t> read, added, expired, unblocked, refused, skipped, lacking;
};
// Parses the file's text: one flat JSON object whose values are numbers,
// strings, booleans or null; "finished_ms" is required and every known key
// must hold an integer. Pure.
Result<SyncState> ParseSyncState(std::string_view json);

// Writes `text` to `path` so that a reader sees the old file or the new one
// whole: a temporary file in the same folder (named with a leading "." and
// no ".prom" ending, which the collector skips), written, given `mode`,
// flushed to disk, renamed over `path`, and the folder flushed. The
// temporary file is removed when any step fails.
Status WriteFileAtomically(const std::string& path, std::string_view text, mode_t mode = 0644);

// The sources, each adding its samples to `out`.
void CollectSets(Exposition& out);
void CollectRules(Exposition& out);
void CollectDaemon(Exposition& out);
// `settings` fails when the daemon's settings could not be read: Redis
// counts as down.
void CollectRedis(Exposition& out, const Result<Settings>& settings);
void CollectSync(Exposition& out, const std::string& stateDir);
// The canary's gauges from its state file, when a canary ran.
void CollectCanary(Exposition& out, const std::string& stateDir);
void AddSyncState(Exposition& out, const SyncState& s);

}  // namespace moatline::ctl
