// moatlinectl list [SET]: streams the members of the sets, one per line (a
// JSON object per line with --json), each set after a header line.

#include <cstdio>

#include "cmd/moatlinectl/cli.h"
#include "platform/base/text.h"

namespace moatline::ctl {

Report ListCommand(Cli& cli, std::span<char*> args) {
  auto operands = ParseOptions(cli, args, {}, [](int, const char*) { return false; });
  if (!operands.ok()) return UsageError("list", operands.error().Message());
  if (operands->size() > 1) return UsageError("list", "takes at most one SET");
  std::vector<std::string> names = *operands;
  if (names.empty()) names = {kSet4, kSet6};

  auto sets = OpenSets();
  if (!sets.ok()) return Report::Failure(1, sets.error().Message());
  // Members stream as they come: a set may hold millions.
  std::string failures;
  for (const std::string& name : names) {
    Status s = sets->List(
        name, {[&](const netlink::SetHeader& h) {
                 if (cli.json) return;
                 std::printf("# %s %s, %s entries of maxelem %s\n", Printable(h.name).c_str(),
                             Printable(h.type).c_str(),
                             h.elements ? std::to_string(*h.elements).c_str() : "?",
                             h.maxelem ? std::to_string(*h.maxelem).c_str() : "?");
               },
               [&](const netlink::SetMember& m) {
                 if (cli.json) {
                   std::printf("{\"set\":%s,\"entry\":%s}\n", JsonString(name).c_str(),
                               JsonString(m.Text()).c_str());
                 } else {
                   std::printf("%s\n", m.Text().c_str());
                 }
               }});
    if (!s.ok()) {
      if (!failures.empty()) failures += "; ";
      failures += name + ": " + s.error().Message();
    }
  }
  std::fflush(stdout);
  if (!failures.empty()) return Report::Failure(1, failures);
  Report r;
  r.streamed = true;
  return r;
}

}  // namespace moatline::ctl
