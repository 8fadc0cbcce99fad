#pragma once

// This host's protected networks as the daemon sees them: what its blocker
// refuses to block (loopback, the unspecified address, the interfaces'
// addresses, the Redis endpoint's addresses, MOATLINE_NEVER_BLOCK), each with
// why it is protected. For `moatlinectl doctor` and the commands that add
// fleet members to this host's sets.

#include <vector>

#include "cmd/moatlinectl/doctor.h"
#include "internal/fleet.h"
#include "platform/base/error.h"

namespace moatline::ctl {

// Gathers the list now: the interfaces through an rtnetlink dump of this
// network namespace, the Redis endpoint (REDIS_HOST of `settings`) by
// resolving its name as the daemon's client does. A Redis name that does
// not resolve adds nothing (the daemon cannot reach it either). Fails when
// MOATLINE_NEVER_BLOCK is malformed (the daemon would not start) or the
// interface addresses cannot be read.
Result<fleet::ProtectedNetworks> HostProtections(const Settings& settings);

// The check for the doctor: passes with the list as its notes, fails when
// the list cannot be made.
CheckResult CheckProtections(const Settings& settings);

}  // namespace moatline::ctl
