#include "cmd/moatlinectl/record_store.h"

#include <unistd.h>

#include "platform/base/text.h"

namespace moatline::ctl {

std::optional<std::string> AddressRulesRefusal(const fleet::Member& m) {
  if (fleet::IsCanary(m)) {
    return "a canary address (" + std::string(fleet::kCanaryNetwork) + "), never recorded";
  }
  return std::nullopt;
}

Result<int64_t> ServerTimeMs(redis::Client& client, const Context& ctx) {
  auto r = client.DoBlocking(ctx, {"time"});
  if (!r.ok()) return Error::Wrap("TIME", r.error());
  return ParseTime(*r);
}

Status RecordMembers(redis::Client& client, const Context& ctx, std::string_view key,
                     int64_t scoreMs, const std::vector<std::string>& members) {
  if (members.empty()) return {};
  std::vector<std::string> args;
  args.reserve(3 + 2 * members.size());
  args.insert(args.end(), {"zadd", std::string(key), "gt"});
  std::string score = std::to_string(scoreMs);
  for (const std::string& m : members) {
    args.push_back(score);
    args.push_back(m);
  }
  auto r = client.DoBlocking(ctx, std::move(args));
  if (!r.ok()) return Error::Wrap("ZADD " + std::string(key), r.error());
  return {};
}

Result<bool> TrimIfDue(redis::Client& client, const Context& ctx, int64_t nowMs,
                       int64_t retentionMs) {
  auto gate = client.DoBlocking(ctx, {"set", std::string(kTrimGateKey), HostName(), "nx", "px",
                                      std::to_string(kTrimIntervalMs)});
  if (!gate.ok()) return Error::Wrap("SET " + std::string(kTrimGateKey), gate.error());
  if (gate->type == resp::Type::Null) return false;
  std::string below = "(" + std::to_string(nowMs - retentionMs);
  for (std::string_view key : {fleet::kBlocksKey, fleet::kUnblocksKey}) {
    auto r = client.DoBlocking(ctx, {"zremrangebyscore", std::string(key), "-inf", below});
    if (!r.ok()) return Error::Wrap("ZREMRANGEBYSCORE " + std::string(key), r.error());
  }
  return true;
}

std::string RecorderKey(std::string_view host) {
  return std::string(fleet::kRecorderKeyPrefix) + std::string(host);
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

Result<RecordHealth> ReadRecordHealth(redis::Client& client, const Context& ctx) {
  RecordHealth h;
  std::string cursor = "0";
  // SCAN, not KEYS: the server stays responsive however many keys it holds.
  do {
    auto r = client.DoBlocking(ctx, {"scan", cursor, "match",
                                     std::string(fleet::kRecorderKeyPrefix) + "*", "count", "1000"});
    if (!r.ok()) return Error::Wrap("SCAN", r.error());
    if (!r->IsAggregate() || r->elements.size() != 2 || !r->elements[0].IsString() ||
        !r->elements[1].IsAggregate()) {
      return Error("unexpected reply to SCAN");
    }
    cursor = r->elements[0].str;
    h.recorders += static_cast<int64_t>(r->elements[1].elements.size());
  } while (cursor != "0");
  auto newest = client.DoBlocking(
      ctx, {"zrange", std::string(fleet::kBlocksKey), "-1", "-1", "withscores"});
  if (!newest.ok()) return Error::Wrap("ZRANGE " + std::string(fleet::kBlocksKey), newest.error());
  auto scored = ParseScored(*newest);
  if (!scored.ok()) return scored.error();
  if (!scored->empty()) {
    auto now = ServerTimeMs(client, ctx);
    if (!now.ok()) return now.error();
    h.newestAgeMs = *now - static_cast<int64_t>(scored->back().score);
  }
  return h;
}

std::string HumanAge(int64_t ms) {
  if (ms < 60000) return Sprintf("%.1f s", static_cast<double>(ms) / 1000);
  if (ms < 3600000) return Sprintf("%lld min", static_cast<long long>(ms / 60000));
  if (ms < 86400000) return Sprintf("%.1f h", static_cast<double>(ms) / 3600000);
  return Sprintf("%.1f d", static_cast<double>(ms) / 86400000);
}

}  // namespace moatline::ctl
