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

#include "cmd/moatlinectl/state.h"
#include "cmd/moatlinectl/doctor.h"
#include "cmd/moatlinectl/exposition.h"
#include "platform/base/error.h"

namespace moatline::ctl {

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
