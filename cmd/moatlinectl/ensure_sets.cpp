// moatlinectl ensure-sets: creates blackhole4 and blackhole6 when they are
// missing, as the fleet defines them (hash:net, their family) with
// MOATLINE_MAXELEM entries, and warns when an existing set differs. It never
// changes an existing set: its members are blocks the fleet already decided.
// The service runs it as root before the daemon (ExecStartPre=+).
//
// MOATLINE_MAXELEM comes from --env-file FILE, else from the settings file
// when it exists (the one the service reads), else from the environment.

#include "cmd/moatlinectl/ensure_sets.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "cmd/moatlinectl/cli.h"
#include "cmd/moatlinectl/envfile.h"
#include "platform/base/text.h"

namespace moatline::ctl {

namespace {

constexpr const char* kMaxelemVariable = "MOATLINE_MAXELEM";

// The configured MOATLINE_MAXELEM text; empty when it is not set.
Result<std::string> configuredMaxelem(const Cli& cli) {
  std::optional<std::string> path = cli.envFile;
  if (!path && !cli.fromEnvironment && ::access(kDefaultEnvFile, F_OK) == 0) {
    path = kDefaultEnvFile;
  }
  if (!path) {
    const char* v = std::getenv(kMaxelemVariable);
    return std::string(v ? v : "");
  }
  auto vars = ReadEnvFile(*path);
  if (!vars.ok()) return Error::Wrap(*path, vars.error());
  std::string value;
  for (const auto& [k, v] : *vars) {
    if (k == kMaxelemVariable) value = v;
  }
  return value;
}

// A warning as the journal files it (priority 4) when standard error is the
// service's journal stream, plainly on a terminal.
void warn(const std::string& text) {
  const char* prefix = std::getenv("JOURNAL_STREAM") ? "<4>" : "";
  std::fprintf(stderr, "%smoatlinectl: warning: %s\n", prefix, Printable(text).c_str());
}

}  // namespace

Result<uint32_t> ParseMaxelem(std::string_view text) {
  if (text.empty()) return fleet::kDefaultMaxelem;
  bool digits = text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
  uint64_t n = 0;
  if (digits) {
    for (char c : text) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits || n == 0 || n > UINT32_MAX) {
    return Error(std::string(kMaxelemVariable) + "=" + Quote(text) +
                 " is not a number from 1 to 4294967295");
  }
  return static_cast<uint32_t>(n);
}

SetPlan PlanSet(const fleet::SetDefinition& def, const std::optional<netlink::SetHeader>& have,
                uint32_t maxelem) {
  if (!have) return {true, {}};
  std::string name(def.name);
  if (have->type != fleet::kSetType || have->family != def.family) {
    return {false, Sprintf("IP set %s is %s family %s, expected %s family %s: blocks may be refused "
                           "(moatlinectl doctor)",
                           name.c_str(), have->type.c_str(), fleet::FamilyName(have->family).c_str(),
                           std::string(fleet::kSetType).c_str(), std::string(def.familyName).c_str())};
  }
  if (have->maxelem != maxelem) {
    return {false, Sprintf("IP set %s has maxelem %s, %s is %u: the existing set is kept "
                           "(docs/deploy.md shows how to resize it)",
                           name.c_str(), have->maxelem ? std::to_string(*have->maxelem).c_str() : "?",
                           kMaxelemVariable, static_cast<unsigned>(maxelem))};
  }
  return {};
}

Report EnsureSetsCommand(Cli& cli, std::span<char*> args) {
  auto operands = ParseOptions(cli, args, {}, [](int, const char*) { return false; });
  if (!operands.ok()) return UsageError("ensure-sets", operands.error().Message());
  if (!operands->empty()) return UsageError("ensure-sets", "takes no operands");
  auto text = configuredMaxelem(cli);
  if (!text.ok()) return Report::Failure(1, text.error().Message());
  auto maxelem = ParseMaxelem(*text);
  if (!maxelem.ok()) return Report::Failure(1, maxelem.error().Message());

  auto sets = OpenSets();
  if (!sets.ok()) return Report::Failure(1, sets.error().Message());
  Report r;
  r.Field("maxelem", static_cast<int64_t>(*maxelem));
  Json::Array results;
  std::string failures;
  for (const fleet::SetDefinition& def : fleet::kSets) {
    std::string name(def.name);
    Json result = Json::Object{{"set", name}};
    // A header, or nullopt when the set is missing; any other answer fails.
    auto header = [&]() -> Result<std::optional<netlink::SetHeader>> {
      auto h = sets->Header(def.name);
      if (h.ok()) return std::optional<netlink::SetHeader>(*h);
      if (h.error().Code() == std::errc::no_such_file_or_directory) {
        return std::optional<netlink::SetHeader>();
      }
      return h.error();
    };
    auto have = header();
    SetPlan plan;
    if (have.ok()) plan = PlanSet(def, *have, *maxelem);
    if (have.ok() && plan.create) {
      Status s = sets->Create({def.name, fleet::kSetType, def.family, 0, *maxelem});
      if (s.ok()) {
        result.Set("action", "created");
        r.text += Sprintf("created IP set %s (%s family %s maxelem %u)\n", name.c_str(),
                          std::string(fleet::kSetType).c_str(), std::string(def.familyName).c_str(),
                          static_cast<unsigned>(*maxelem));
      } else if (s.error().Code() == std::errc::file_exists) {
        // Made by someone else in the meantime: judged like any existing set.
        have = header();
        if (have.ok()) plan = PlanSet(def, *have, *maxelem);
      } else {
        have = Error::Wrap("create", s.error());
      }
    }
    if (!have.ok()) {
      if (!failures.empty()) failures += "; ";
      failures += name + ": " + have.error().Message();
      result.Set("action", "failed").Set("error", have.error().Message());
    } else if (!plan.create) {
      result.Set("action", "kept");
    }
    if (!plan.warning.empty()) {
      result.Set("warning", plan.warning);
      if (!cli.json) warn(plan.warning);
    }
    results.push_back(std::move(result));
  }
  r.Field("sets", std::move(results));
  if (!failures.empty()) {
    r.status = 1;
    r.ok = false;
    r.error = failures;
  }
  return r;
}

}  // namespace moatline::ctl
