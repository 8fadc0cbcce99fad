#include "cmd/moatlinectl/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace moatline::ctl {
namespace {

TEST(Exposition, FamiliesOnceWithHelpAndTypeThenTheirSamples) {
  struct Case {
    const char* name;
    void (*fill)(Exposition&);
    const char* want;
  } cases[] = {
      {"nothing", [](Exposition&) {}, ""},
      {"a gauge without labels",
       [](Exposition& e) { e.Gauge("moatline_redis_up", "Redis answers.", {}, 1); },
       "# HELP moatline_redis_up Redis answers.\n# TYPE moatline_redis_up gauge\n"
       "moatline_redis_up 1\n"},
      {"samples of a family stay together, in the order of first use",
       [](Exposition& e) {
         e.Gauge("a_entries", "A.", {{"set", "blackhole4"}}, 3);
         e.Counter("b_total", "B.", {{"set", "blackhole4"}, {"rule", "1"}}, 7);
         e.Gauge("a_entries", "ignored", {{"set", "blackhole6"}}, 0);
       },
       "# HELP a_entries A.\n# TYPE a_entries gauge\n"
       "a_entries{set=\"blackhole4\"} 3\na_entries{set=\"blackhole6\"} 0\n"
       "# HELP b_total B.\n# TYPE b_total counter\nb_total{set=\"blackhole4\",rule=\"1\"} 7\n"},
      {"escapes in help and label values",
       [](Exposition& e) {
         e.Gauge("x", "back\\slash \"quoted\"\nnext", {{"v", "a\\b\"c\nd"}}, 1);
       },
       "# HELP x back\\\\slash \"quoted\"\\nnext\n# TYPE x gauge\nx{v=\"a\\\\b\\\"c\\nd\"} 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exposition e;
    c.fill(e);
    EXPECT_EQ(e.Text(), c.want);
  }
}

TEST(Exposition, SampleValuesReadBackExactly) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {12, "12"},
      {-3, "-3"},
      {1e6, "1000000"},
      {1765800000.123, "1765800000.123"},
      {0.0021, "0.0021"},
      {9007199254740992.0, "9007199254740992"},
      {1.8446744073709552e19, "18446744073709551616"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatSampleValue(c.v), c.want);
  }
}

}  // namespace
}  // namespace moatline::ctl
