#include "cmd/moatlinectl/ensure_sets.h"

#include <gtest/gtest.h>

#include <string>

namespace moatline::ctl {
namespace {

TEST(ParseMaxelem, TakesAPositiveDecimalThatFitsAndDefaultsWhenEmpty) {
  struct Case {
    const char* text;
    uint32_t want;  // 0: refused
  } cases[] = {
      {"", 65536},          {"1000", 1000},      {"1", 1},       {"4294967295", 4294967295u},
      {"0", 0},             {"4294967296", 0},   {"99999999999", 0}, {"lots", 0},
      {"-5", 0},            {"+5", 0},           {" 1000", 0},   {"1000 ", 0},
      {"1e6", 0},           {"0x100", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseMaxelem(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().Message(),
                std::string("MOATLINE_MAXELEM=\"") + c.text + "\" is not a number from 1 to 4294967295");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PlanSet, CreatesWhatIsMissingAndKeepsWhatExistsWarningOfDifferences) {
  auto header = [](const char* type, uint8_t family, std::optional<uint32_t> maxelem) {
    netlink::SetHeader h;
    h.type = type;
    h.family = family;
    h.maxelem = maxelem;
    return std::optional<netlink::SetHeader>(h);
  };
  const fleet::SetDefinition& v4 = fleet::kSets[0];
  const fleet::SetDefinition& v6 = fleet::kSets[1];
  struct Case {
    const char* what;
    const fleet::SetDefinition& def;
    std::optional<netlink::SetHeader> have;
    bool create;
    std::string warning;
  } cases[] = {
      {"missing", v4, std::nullopt, true, ""},
      {"missing v6", v6, std::nullopt, true, ""},
      {"as configured", v4, header("hash:net", 2, 1000), false, ""},
      {"as configured v6", v6, header("hash:net", 10, 1000), false, ""},
      {"other maxelem", v4, header("hash:net", 2, 65536), false,
       "IP set blackhole4 has maxelem 65536, MOATLINE_MAXELEM is 1000: the existing set is kept "
       "(docs/deploy.md shows how to resize it)"},
      {"no maxelem told", v6, header("hash:net", 10, std::nullopt), false,
       "IP set blackhole6 has maxelem ?, MOATLINE_MAXELEM is 1000: the existing set is kept "
       "(docs/deploy.md shows how to resize it)"},
      {"other type", v4, header("hash:ip", 2, 1000), false,
       "IP set blackhole4 is hash:ip family inet, expected hash:net family inet: blocks may be "
       "refused (moatlinectl doctor)"},
      {"other family", v6, header("hash:net", 2, 1000), false,
       "IP set blackhole6 is hash:net family inet, expected hash:net family inet6: blocks may be "
       "refused (moatlinectl doctor)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetPlan plan = PlanSet(c.def, c.have, 1000);
    EXPECT_EQ(plan.create, c.create);
    EXPECT_EQ(plan.warning, c.warning);
  }
}

}  // namespace
}  // namespace moatline::ctl
