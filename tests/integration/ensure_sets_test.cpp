// `moatlinectl ensure-sets` as the service runs it before the daemon: the
// built tool in a network namespace with kernel sets, its maxelem from a
// settings file of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace moatline::testsupport {
namespace {

// A settings file that lives as long as the object.
class SettingsFile {
 public:
  explicit SettingsFile(const std::string& text) {
    char name[] = "/tmp/moatline-ensure-sets.XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~SettingsFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

CommandResult ensureSets(const NetworkNamespace& ns, const std::string& settings,
                         std::vector<std::string> extra = {}) {
  SettingsFile file(settings);
  std::vector<std::string> argv = {MOATLINECTL_BIN, "--env-file", file.Path()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("ensure-sets");
  return ns.Run(argv);
}

std::string header(const NetworkNamespace& ns, const std::string& set) {
  CommandResult r = ns.Run({"ipset", "list", "-t", set});
  return r.status == 0 ? r.output : "missing";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(EnsureSets, CreatesMissingSetsThenKeepsThemWhateverTheSettingsSay) {
  NetworkNamespace ns;
  ASSERT_TRUE(ns.Created()) << ns.SetupError();
  struct Step {
    const char* settings;
    int status;
    std::vector<std::string> output;  // each part must appear
  } steps[] = {
      {"MOATLINE_MAXELEM=1000\n", 0,
       {"created IP set blackhole4 (hash:net family inet maxelem 1000)",
        "created IP set blackhole6 (hash:net family inet6 maxelem 1000)"}},
      {"MOATLINE_MAXELEM=1000\n", 0, {}},
      {"# resized\nMOATLINE_MAXELEM='2000'\n", 0,
       {"warning: IP set blackhole4 has maxelem 1000, MOATLINE_MAXELEM is 2000: the existing set "
        "is kept",
        "warning: IP set blackhole6 has maxelem 1000, MOATLINE_MAXELEM is 2000"}},
      {"MOATLINE_MAXELEM=lots\n", 1,
       {"moatlinectl: MOATLINE_MAXELEM=\"lots\" is not a number from 1 to 4294967295"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.settings);
    CommandResult r = ensureSets(ns, s.settings);
    EXPECT_EQ(r.status, s.status) << r.output;
    for (const std::string& part : s.output) EXPECT_TRUE(contains(r.output, part)) << r.output;
    if (s.output.empty()) {
      EXPECT_EQ(r.output, "");
    }
    // The sets stay as first made, members included.
    EXPECT_TRUE(contains(header(ns, "blackhole4"), "Header: family inet hashsize 1024 maxelem 1000"));
    EXPECT_TRUE(contains(header(ns, "blackhole6"), "Header: family inet6 hashsize 1024 maxelem 1000"));
    EXPECT_TRUE(contains(header(ns, "blackhole4"), "Type: hash:net\n"));
    // A block the fleet decided, which must survive every later run.
    if (&s == &steps[0]) {
      ASSERT_EQ(ns.Run({"ipset", "add", "blackhole4", "192.0.2.7"}).status, 0);
    }
  }
  EXPECT_EQ(ns.Run({"ipset", "test", "blackhole4", "192.0.2.7"}).status, 0);
}

TEST(EnsureSets, WarnsOfASetOfAnotherTypeAndReportsInJson) {
  NetworkNamespace ns;
  ASSERT_TRUE(ns.Created()) << ns.SetupError();
  ASSERT_EQ(ns.Shell("ipset create blackhole4 hash:ip family inet").status, 0);
  CommandResult r = ensureSets(ns, "", {"--json"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "{\"ok\":true,\"maxelem\":65536,\"sets\":[{\"set\":\"blackhole4\",\"action\":\"kept\","
            "\"warning\":\"IP set blackhole4 is hash:ip family inet, expected hash:net family inet: "
            "blocks may be refused (moatlinectl doctor)\"},{\"set\":\"blackhole6\",\"action\":"
            "\"created\"}]}\n");
  EXPECT_TRUE(contains(header(ns, "blackhole4"), "Type: hash:ip\n"));
  EXPECT_TRUE(contains(header(ns, "blackhole6"), "Header: family inet6 hashsize 1024 maxelem 65536"));
}

}  // namespace
}  // namespace moatline::testsupport
