#include "cmd/moatlinectl/envfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace moatline::ctl {
namespace {

TEST(EnvFile, ParsesAsSystemdReadsAnEnvironmentFile) {
  struct Case {
    const char* name;
    const char* text;
    EnvAssignments want;
  } cases[] = {
      {"plain", "REDIS_HOST=redis:6379\n", {{"REDIS_HOST", "redis:6379"}}},
      {"no final newline", "A=1", {{"A", "1"}}},
      {"blanks around key and value", "  A  =  x y  \n", {{"A", "x y"}}},
      {"comments and blank lines", "# A=1\n; B=2\n\n   # C=3\nD=4\n", {{"D", "4"}}},
      {"comment continued by a backslash", "# one \\\nA=1\nB=2\n", {{"B", "2"}}},
      {"hash and dollar are plain in a value", "P=ab#c$HOME;d\n", {{"P", "ab#c$HOME;d"}}},
      {"double quotes keep blanks and escapes",
       "P=\" a\\\"b\\\\c\\$d\\`e\\nf \"\n",
       {{"P", " a\"b\\c$d`e\\nf "}}},
      {"single quotes are literal", "P='it\\\"s \"x\" $y #z'\n", {{"P", "it\\\"s \"x\" $y #z"}}},
      {"a password with quotes, hash and dollar",
       "REDIS_PASSWORD=\"p'a\\\"ss#w$rd\"\n",
       {{"REDIS_PASSWORD", "p'a\"ss#w$rd"}}},
      {"quoted pieces join", "P='a b'\"c d\"e\n", {{"P", "a bc de"}}},
      {"quotes inside an unquoted value stay", "P=a\"b'c\n", {{"P", "a\"b'c"}}},
      {"unquoted escape", "P=a\\ b\\\\c\\\"\n", {{"P", "a b\\c\""}}},
      {"line continuation unquoted", "P=ab\\\ncd\n", {{"P", "abcd"}}},
      {"line continuation in double quotes", "P=\"ab\\\ncd\"\n", {{"P", "abcd"}}},
      {"newline inside quotes", "P='a\nb'\n", {{"P", "a\nb"}}},
      {"empty values", "A=\nB=\"\"\n", {{"A", ""}, {"B", ""}}},
      {"invalid names are skipped", "1A=1\nA-B=2\nA B=3\n=4\nnoequals\nOK_1=5\n", {{"OK_1", "5"}}},
      {"repeated keys stay in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"carriage returns end lines", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"unterminated quote runs to the end", "P=\"abc", {{"P", "abc"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseEnvFile(c.text), c.want);
  }
}

TEST(EnvFile, ReadFailsForAMissingFile) {
  auto r = ReadEnvFile("/nonexistent/moatline-firewall");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "read /nonexistent/moatline-firewall: no such file or directory");
}

// Only root may be able to change the settings a root tool connects with.
TEST(EnvFile, ReadRefusesAFileOthersThanRootCanChange) {
  char dirTemplate[] = "/tmp/moatline-envfile-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate, path = dir + "/settings";
  std::ofstream(path) << "REDIS_HOST=/run/redis.sock\n";
  struct Case {
    const char* name;
    mode_t fileMode;
    uid_t fileOwner;
    mode_t dirMode;
    std::string error;  // "" when read
  } cases[] = {
      {"root's, 0600", 0600, 0, 0700, ""},
      {"root's, 0644", 0644, 0, 0755, ""},
      {"in a sticky folder open to all", 0644, 0, 01777, ""},
      {"group-writable", 0664, 0, 0755, "writable by others than root (mode 0664)"},
      {"world-writable", 0666, 0, 0755, "writable by others than root (mode 0666)"},
      {"another owner", 0600, 65534, 0755, "owned by uid 65534, not root"},
      {"in a folder others can write", 0600, 0, 0777,
       dir + " writable by others than root (mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chown(path.c_str(), c.fileOwner, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    auto r = ReadEnvFile(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, (EnvAssignments{{"REDIS_HOST", "/run/redis.sock"}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "read " + path + ": " + c.error);
    }
  }
  // Through a symbolic link the folders of the file itself count.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  std::string link = "/tmp/" + std::string(dirTemplate + 5) + "-link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReadEnvFile(link).ok());
  ::unlink(link.c_str());
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace moatline::ctl
