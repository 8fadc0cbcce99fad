// moatlinectl block [--fleet] ADDRESS: adds the entry the daemon would add to
// this host's set, or (--fleet) publishes the address to every host as the
// proxy's block request does.

#include "cmd/moatlinectl/cli.h"
#include "platform/base/text.h"

namespace moatline::ctl {
namespace {

Report publish(const Cli& cli, const std::string& address) {
  auto settings = LoadSettings(cli);
  if (!settings.ok()) return Report::Failure(1, settings.error().Message());
  auto client = ConnectRedis(*settings);
  if (!client.ok()) return Report::Failure(1, "Redis: " + client.error().Message());
  auto n = (*client)->DoBlocking(Context::Background(), {"publish", kChannel, address});
  (*client)->Close();
  if (!n.ok()) return Report::Failure(1, "PUBLISH: " + n.error().Message());
  Report r;
  r.status = n->integer > 0 ? 0 : 1;
  r.ok = r.status == 0;
  r.Field("address", address).Field("receivers", n->integer);
  r.text = Sprintf("%s published on \"blackhole\" to %lld host(s)\n", Printable(address).c_str(),
                   static_cast<long long>(n->integer));
  return r;
}

}  // namespace

Report BlockCommand(Cli& cli, std::span<char*> args) {
  bool fleetWide = false;
  enum { kFleet = 1 };
  static constexpr option kOptions[] = {{"fleet", no_argument, nullptr, kFleet}};
  auto operands = ParseOptions(cli, args, kOptions, [&](int, const char*) {
    fleetWide = true;
    return true;
  });
  if (!operands.ok()) return UsageError("block", operands.error().Message());
  if (operands->size() != 1) return UsageError("block", "takes one ADDRESS");
  const std::string& address = (*operands)[0];
  if (auto e = fleet::EntryOf(address); !e.ok()) {
    return Report::Failure(2, "not an address the daemon blocks: " + Quote(address));
  }
  if (fleetWide) return publish(cli, address);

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
