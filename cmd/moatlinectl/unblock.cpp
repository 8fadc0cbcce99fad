// moatlinectl unblock ADDRESS: removes the daemon's entry for ADDRESS from
// this host's set.

#include "cmd/moatlinectl/cli.h"
#include "platform/base/text.h"

namespace moatline::ctl {

Report UnblockCommand(Cli& cli, std::span<char*> args) {
  auto operands = ParseOptions(cli, args, {}, [](int, const char*) { return false; });
  if (!operands.ok()) return UsageError("unblock", operands.error().Message());
  if (operands->size() != 1) return UsageError("unblock", "takes one ADDRESS");
  const std::string& address = (*operands)[0];
  if (auto e = fleet::EntryOf(address); !e.ok()) {
    return Report::Failure(2, "not an address the daemon blocks: " + Quote(address));
  }
  fleet::WireEntry wire = fleet::WireEntryOf(address);
  auto sets = OpenSets();
  if (!sets.ok()) return Report::Failure(1, sets.error().Message());
  Status s = sets->Del(wire.set, wire.text);
  if (!s.ok()) {
    return Report::Failure(1, std::string(wire.set) + ": " +
                                  (netlink::IsExistError(s.error().Code())
                                       ? wire.text + " is not in the set"
                                       : s.error().Message()));
  }
  Report r;
  r.Field("set", wire.set).Field("entry", wire.text);
  r.text = Sprintf("%s removed from %s on this host only (other hosts keep it)\n",
                   wire.text.c_str(), wire.set.data());
  return r;
}

}  // namespace moatline::ctl
