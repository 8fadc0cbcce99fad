#include "cmd/moatlinectl/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moatline::ctl {
namespace {

// Parses `words` as a command's arguments with one option, --expect N.
struct Parsed {
  Result<std::vector<std::string>> operands = std::vector<std::string>{};
  Cli cli;
  std::optional<std::string> expect;
};

Parsed parse(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Parsed p;
  static constexpr option kOptions[] = {{"expect", required_argument, nullptr, 1},
                                        {"fleet", no_argument, nullptr, 2}};
  p.operands = ParseOptions(p.cli, std::span<char*>(argv.data(), words.size()), kOptions,
                            [&](int id, const char* value) {
                              if (id == 1) p.expect = value;
                              return id == 2 || std::string(value) != "bad";
                            });
  return p;
}

TEST(CommandLine, OptionsParseAsGetoptLongDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool ok;
    std::vector<std::string> operands;
    std::optional<std::string> expect;
    bool json = false;
  } cases[] = {
      {"value after =", {"doctor", "--expect=3"}, true, {}, "3"},
      {"value as next word", {"doctor", "--expect", "3"}, true, {}, "3"},
      {"unambiguous prefix", {"doctor", "--exp", "3"}, true, {}, "3"},
      {"global option after the command", {"doctor", "--json", "--expect=1"}, true, {}, "1", true},
      {"operands around options", {"block", "10.0.0.1", "--fleet"}, true, {"10.0.0.1"}, {}},
      {"after --, a dash is an operand", {"block", "--", "--fleet"}, true, {"--fleet"}, {}},
      {"missing value", {"doctor", "--expect"}, false, {}, {}},
      {"unknown option", {"doctor", "--expected=3"}, false, {}, {}},
      {"refused value", {"doctor", "--expect=bad"}, false, {}, "bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.words);
    ASSERT_EQ(p.operands.ok(), c.ok) << (p.operands.ok() ? "" : p.operands.error().Message());
    EXPECT_EQ(p.expect, c.expect);
    if (!c.ok) continue;
    EXPECT_EQ(*p.operands, c.operands);
    EXPECT_EQ(p.cli.json, c.json);
  }
}

TEST(CommandLine, EveryCommandIsFoundByItsName) {
  for (const Command& c : Commands()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(FindCommand(c.name), &c);
    EXPECT_EQ(c.synopsis.substr(0, c.name.size()), c.name);
    EXPECT_NE(UsageText().find(std::string(c.synopsis)), std::string::npos);
  }
  EXPECT_EQ(FindCommand("doctors"), nullptr);
}

}  // namespace
}  // namespace moatline::ctl
