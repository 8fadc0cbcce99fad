#include "cmd/moatlinectl/run_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace moatline::ctl {
namespace {

using namespace std::chrono_literals;

TEST(RunTool, GivesTheOutputOfASuccessfulRunOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool ok;
    std::string want;  // the output, or the error's text
    std::chrono::milliseconds timeout = 10s;
  } cases[] = {
      {"output", {"/bin/echo", "-n", "a b"}, true, "a b"},
      // Nothing of the caller's environment: only the fixed one.
      {"clean environment", {"/usr/bin/env"}, true, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n"},
      {"standard error is not output", {"/bin/sh", "-c", "echo err >&2; echo out"}, true, "out\n"},
      {"exit status", {"/bin/sh", "-c", "echo partial; exit 3"}, false,
       "/bin/sh: exit status 3"},
      {"signal", {"/bin/sh", "-c", "kill -9 $$"}, false, "/bin/sh: ended by signal 9"},
      {"missing program", {"/nonexistent/iptables-save"}, false,
       "/nonexistent/iptables-save: no such file or directory"},
      {"too slow", {"/bin/sleep", "30"}, false, "/bin/sleep: still running after 200ms", 200ms},
  };
  ::setenv("MOATLINE_TEST_LEAK", "1", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunTool(c.argv, c.timeout);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want);
  }
  ::unsetenv("MOATLINE_TEST_LEAK");
}

}  // namespace
}  // namespace moatline::ctl
