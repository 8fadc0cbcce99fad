#pragma once

// The decisions of `moatlinectl ensure-sets`, apart from the kernel: what
// MOATLINE_MAXELEM holds and what becomes of each set. Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/fleet.h"
#include "platform/base/error.h"
#include "platform/netlink/ipset_query.h"

namespace moatline::ctl {

// MOATLINE_MAXELEM's value: empty gives fleet::kDefaultMaxelem; otherwise a
// decimal number from 1 to 4294967295, digits only.
Result<uint32_t> ParseMaxelem(std::string_view text);

// What ensure-sets does with the set `def`, given the header the kernel
// reports (nullopt: no such set): create it with `maxelem`, or keep it as it
// is, with a warning when it is not of the fleet's type and family or holds
// another maxelem than configured.
struct SetPlan {
  bool create = false;
  std::string warning;  // empty when the set is as configured
};
SetPlan PlanSet(const fleet::SetDefinition& def, const std::optional<netlink::SetHeader>& have,
                uint32_t maxelem);

}  // namespace moatline::ctl
