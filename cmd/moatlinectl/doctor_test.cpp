#include "cmd/moatlinectl/doctor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

TEST(DoctorReport, TextListsNotesAndEscapesWhatCameFromOutside) {
  std::vector<CheckResult> results = {
      {"daemon", Verdict::kFail, "fire\x1b[2Jwall (pid 7) listens", "start it\n"},
      {"protected", Verdict::kPass, "2 network(s) this host never blocks", "",
       {{"127.0.0.0/8", "loopback"}, {"192.0.2.1", "this host's address (e\rth0)"}}},
  };
  EXPECT_EQ(FormatText(results),
            "FAIL  daemon           fire\\x1b[2Jwall (pid 7) listens\n"
            "      fix: start it\\x0a\n"
            "PASS  protected        2 network(s) this host never blocks\n"
            "      127.0.0.0/8              loopback\n"
            "      192.0.2.1                this host's address (e\\x0dth0)\n");
}

TEST(HelperPrograms, RunByAbsolutePathWithAFixedEnvironment) {
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  ::setenv("MOATLINE_TEST_LEAK", "1", 1);
  auto out = RunToolByName({"env"});
  ::unsetenv("MOATLINE_TEST_LEAK");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
  EXPECT_EQ(ToolPath("env"), "/usr/bin/env");
  for (const char* name : {"", "no-such-tool-here", "../bin/env", "/usr/bin/env"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ToolPath(name), std::nullopt);
    EXPECT_EQ(RunToolByName({name}), std::nullopt);
  }
}

}  // namespace
}  // namespace moatline::ctl
