// moatlinectl unblock [--fleet] ADDRESS: removes the daemon's entry for
// ADDRESS from this host's set; with --fleet it also records the unblock of
// its member (score: the server's clock now), which every host's next sync
// applies unless the member is blocked again afterwards.

#include "cmd/moatlinectl/cli.h"
#include "cmd/moatlinectl/record_store.h"
#include "platform/base/text.h"

namespace moatline::ctl {

namespace {

// Records the unblock of `member`; the failure's text, or none.
std::optional<std::string> recordUnblock(const Cli& cli, const std::string& member,
                                         int64_t retentionMs) {
  auto settings = LoadSettings(cli);
  if (!settings.ok()) return settings.error().Message();
  auto client = ConnectRedis(*settings);
  if (!client.ok()) return "Redis: " + client.error().Message();
  redis::Client& c = **client;
  Context ctx = Context::Background();
  auto now = ServerTimeMs(c, ctx);
  Status s = now.ok() ? RecordMembers(c, ctx, fleet::kUnblocksKey, *now, {member})
                      : Status(now.error());
  if (s.ok()) {
    auto trimmed = TrimIfDue(c, ctx, *now, retentionMs);
    if (!trimmed.ok()) s = trimmed.error();
  }
  c.Close();
  if (!s.ok()) return s.error().Message();
  return std::nullopt;
}

}  // namespace

Report UnblockCommand(Cli& cli, std::span<char*> args) {
  FleetOptions fo;
  auto operands = ParseFleetOptions(cli, args, fo);
  const bool fleetWide = fo.fleetWide;
  const int64_t retentionMs = fo.retentionMs;
  if (!operands.ok()) return UsageError("unblock", operands.error().Message());
  if (operands->size() != 1) return UsageError("unblock", "takes one ADDRESS");
  const std::string& address = (*operands)[0];
  auto member = fleet::MemberOf(address);
  if (!member.ok()) {
    return Report::Failure(2, "not an address the daemon blocks: " + Quote(address));
  }
  fleet::WireEntry wire = fleet::WireEntryOf(address);
  std::string text = member->Text();

  // The record first: once it holds the unblock, no sync adds the member back.
  if (fleetWide) {
    if (auto failure = recordUnblock(cli, text, retentionMs)) {
      return Report::Failure(1, "the unblock was not recorded, nothing changed: " + *failure);
    }
  }
  auto sets = OpenSets();
  if (!sets.ok()) return Report::Failure(1, sets.error().Message());
  // The kernel takes the entry's network: the member goes, whichever of its
  // addresses was blocked.
  Status s = sets->Del(wire.set, wire.text);
  bool absent = !s.ok() && netlink::IsExistError(s.error().Code());
  if (!s.ok() && !absent) {
    return Report::Failure(1, std::string(member->set) + ": " + s.error().Message());
  }
  Report r;
  r.Field("set", wire.set).Field("entry", fleetWide ? text : wire.text);
  if (fleetWide) {
    r.text = Sprintf("unblock of %s recorded for every host (applied at their next sync); %s\n",
                     text.c_str(),
                     absent ? "it was not in this host's set" : "removed from this host's set");
    return r;
  }
  if (absent) {
    return Report::Failure(1, std::string(wire.set) + ": " + wire.text + " is not in the set");
  }
  r.text = Sprintf("%s removed from %s on this host only (other hosts keep it)\n",
                   wire.text.c_str(), wire.set.data());
  return r;
}

}  // namespace moatline::ctl
