#pragma once

// The fleet's record in Redis as moatlinectl's commands write and read it:
// blocks and unblocks (sorted sets, scores in milliseconds of the server's
// clock), the recorders' heartbeats and the fleet-wide trim.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/moatlinectl/fleet_state.h"
#include "internal/fleet.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/redis/client.h"

namespace moatline::ctl {

// Why this host refuses a recorded member, or nothing when it takes it. The
// record is shared: anyone with write access to Redis can put anything there.
using Refusal = std::function<std::optional<std::string>(const fleet::Member&)>;
// The blocker's address rules as the record applies them: the canary's
// addresses are never kept.
std::optional<std::string> AddressRulesRefusal(const fleet::Member& m);

// Milliseconds of the Redis server's clock (TIME).
Result<int64_t> ServerTimeMs(redis::Client& client, const Context& ctx);

// ZADD key GT score member...: moves each member to `scoreMs` unless it is
// recorded later already.
Status RecordMembers(redis::Client& client, const Context& ctx, std::string_view key,
                     int64_t scoreMs, const std::vector<std::string>& members);

// Removes the members of both sorted sets older than `nowMs - retentionMs`,
// unless a writer of the fleet did so within the last minute (a gate key
// with a time-to-live). True when this call trimmed.
Result<bool> TrimIfDue(redis::Client& client, const Context& ctx, int64_t nowMs,
                       int64_t retentionMs);

// The heartbeat key of a recorder on `host`.
std::string RecorderKey(std::string_view host);
// This machine's host name.
std::string HostName();

// Live recorders (their heartbeat keys) and the newest record's age.
struct RecordHealth {
  int64_t recorders = 0;
  std::optional<int64_t> newestAgeMs;  // none when the record is empty
};
Result<RecordHealth> ReadRecordHealth(redis::Client& client, const Context& ctx);

// "1.5 s", "3 min", "2 h", "4 d" for messages.
std::string HumanAge(int64_t ms);

}  // namespace moatline::ctl
