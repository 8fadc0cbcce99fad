#include "cmd/moatlinectl/doctor.h"

#include <gtest/gtest.h>

namespace moatline::ctl {
namespace {

TEST(DoctorReport, JsonStringEscapesWhatJsonRequires) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1f", "\"\\u001f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JsonString(c.in), c.want);
  }
}

TEST(DoctorReport, ExitStatusIsZeroOnlyWhenEveryCheckPasses) {
  CheckResult pass{"a", Verdict::kPass, "", ""};
  CheckResult warn{"b", Verdict::kWarn, "", "x"};
  CheckResult fail{"c", Verdict::kFail, "", "y"};
  struct Case {
    const char* name;
    std::vector<CheckResult> results;
    int want;
  } cases[] = {
      {"all pass", {pass, pass}, 0},
      {"a warning", {pass, warn}, 3},
      {"a failure", {pass, fail}, 1},
      {"a failure after a warning", {warn, fail, pass}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExitStatus(c.results), c.want);
  }
}

TEST(DoctorReport, TextShowsTheFixUnderEachCheckThatDoesNotPass) {
  std::vector<CheckResult> results = {
      {"set blackhole4", Verdict::kPass, "hash:net", "never shown"},
      {"daemon", Verdict::kFail, "nothing listens", "start it"},
      {"subscribers", Verdict::kWarn, "4 subscriber(s)", "look"},
  };
  EXPECT_EQ(FormatText(results),
            "PASS  set blackhole4   hash:net\n"
            "FAIL  daemon           nothing listens\n"
            "      fix: start it\n"
            "WARN  subscribers      4 subscriber(s)\n"
            "      fix: look\n");
  EXPECT_EQ(FormatJson(results),
            "{\"ok\":false,\"checks\":["
            "{\"name\":\"set "
            "blackhole4\",\"verdict\":\"pass\",\"detail\":\"hash:net\",\"fix\":\"never shown\"},"
            "{\"name\":\"daemon\",\"verdict\":\"fail\",\"detail\":\"nothing "
            "listens\",\"fix\":\"start it\"},"
            "{\"name\":\"subscribers\",\"verdict\":\"warn\",\"detail\":\"4 "
            "subscriber(s)\",\"fix\":\"look\"}]}\n");
}

}  // namespace
}  // namespace moatline::ctl
