// moatlinectl block [--fleet] ADDRESS: adds the entry the daemon would add to
// this host's set, or (--fleet) publishes the address to every host as the
// proxy's block request does and records its member in the fleet's record,
// so that hosts that miss the message get it at their next sync.

#include "cmd/moatlinectl/cli.h"
#include "cmd/moatlinectl/record_store.h"
#include "platform/base/text.h"

namespace moatline::ctl {
namespace {

Report publish(const Cli& cli, const std::string& address, int64_t retentionMs) {
  auto settings = LoadSettings(cli);
  if (!settings.ok()) return Report::Failure(1, settings.error().Message());
  auto client = ConnectRedis(*settings);
  if (!client.ok()) return Report::Failure(1, "Redis: " + client.error().Message());
  redis::Client& c = **client;
  Context ctx = Context::Background();
  auto n = c.DoBlocking(ctx, {"publish", kChannel, address});
  if (!n.ok()) {
    c.Close();
    return Report::Failure(1, "PUBLISH: " + n.error().Message());
  }
  Report r;
  r.Field("address", address).Field("receivers", n->integer);
  r.text = Sprintf("%s published on \"blackhole\" to %lld host(s)\n", Printable(address).c_str(),
                   static_cast<long long>(n->integer));
  std::string failure;
  auto member = fleet::MemberOf(address);
  if (member.ok() && !AddressRulesRefusal(*member)) {
    auto now = ServerTimeMs(c, ctx);
    Status s = now.ok() ? RecordMembers(c, ctx, fleet::kBlocksKey, *now, {member->Text()})
                        : Status(now.error());
    if (s.ok()) {
      r.Field("recorded", member->Text());
      r.text += Sprintf("%s recorded in %s\n", member->Text().c_str(), fleet::kBlocksKey.data());
      auto trimmed = TrimIfDue(c, ctx, *now, retentionMs);
      if (!trimmed.ok()) failure = trimmed.error().Message();
    } else {
      failure = "not recorded: " + s.error().Message();
    }
  } else {
    r.text += "not recorded: the record never keeps the canary's addresses\n";
  }
  c.Close();
  r.status = n->integer > 0 && failure.empty() ? 0 : 1;
  r.ok = r.status == 0;
  r.error = failure;
  return r;
}

}  // namespace

Report BlockCommand(Cli& cli, std::span<char*> args) {
  FleetOptions fo;
  auto operands = ParseFleetOptions(cli, args, fo);
  const bool fleetWide = fo.fleetWide;
  const int64_t retentionMs = fo.retentionMs;
  if (!operands.ok()) return UsageError("block", operands.error().Message());
  if (operands->size() != 1) return UsageError("block", "takes one ADDRESS");
  const std::string& address = (*operands)[0];
  if (auto e = fleet::EntryOf(address); !e.ok()) {
    return Report::Failure(2, "not an address the daemon blocks: " + Quote(address));
  }
  if (fleetWide) return publish(cli, address, retentionMs);

  fleet::WireEntry wire = fleet::WireEntryOf(address);
  auto sets = OpenSets();
  if (!sets.ok()) return Report::Failure(1, sets.error().Message());
  Status s = sets->Add(wire.set, wire.text);
  if (!s.ok() && !netlink::IsExistError(s.error().Code())) {
    return Report::Failure(1, std::string(wire.set) + ": " + s.error().Message());
  }
  Report r;
  r.Field("set", wire.set).Field("entry", wire.text);
  r.text = Sprintf("%s %s %s on this host\n", wire.text.c_str(), s.ok() ? "added to" : "already in",
                   wire.set.data());
  return r;
}

}  // namespace moatline::ctl
