#include "cmd/moatlinectl/metrics.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace moatline::ctl {
namespace {

TEST(Metrics, StateDirectoryFromTheOptionElseTheServiceElseTheDefault) {
  EXPECT_EQ(StateDirectory("/tmp/x", "/var/lib/moatline"), "/tmp/x");
  EXPECT_EQ(StateDirectory(std::nullopt, "/var/lib/moatline:/var/lib/other"), "/var/lib/moatline");
  EXPECT_EQ(StateDirectory(std::nullopt, ""), kDefaultStateDir);
  EXPECT_EQ(StateDirectory(std::nullopt, nullptr), kDefaultStateDir);
}

TEST(Metrics, SyncStateReadsTheCountsOfTheLastSync) {
  const std::string full =
      "{\"finished_ms\":1765800000123,\"since_ms\":1765799000000,\"read\":10,\"added\":4,"
      "\"expired\":1,\"unblocked\":2,\"refused\":1,\"skipped\":0,\"lacking\":3}";
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // "finished read added expired unblocked refused skipped lacking", "?"
                       // for unknown, or the error
  } cases[] = {
      {"every count", full, "1765800000123 10 4 1 2 1 0 3"},
      {"blanks and unknown keys of any kind",
       " {\n \"host\": \"web-1\", \"ok\": true, \"note\": null, \"ratio\": 0.5,\n"
       " \"finished_ms\" : 5 , \"added\":1 }\n",
       "5 ? 1 ? ? ? ? ?"},
      {"no finished time", "{\"read\":1}", "no finished_ms"},
      {"a count that is no integer", "{\"finished_ms\":1,\"read\":1.5}", "read is not a count: 1.5"},
      {"a negative count", "{\"finished_ms\":1,\"lacking\":-1}", "lacking is not a count: -1"},
      {"a count out of range", "{\"finished_ms\":99999999999999999999}",
       "finished_ms is not a count: 99999999999999999999"},
      {"nested", "{\"finished_ms\":1,\"x\":{}}",
       "expected a number, a string, a boolean or null at byte 21"},
      {"cut short", full.substr(0, 40), "expected a number, a string, a boolean or null at byte 40"},
      {"text after it", "{\"finished_ms\":1}x", "text after the object at byte 17"},
      {"empty", "", "not a JSON object at byte 0"},
  };
  auto show = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "?"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ParseSyncState(c.json);
    std::string got = s.ok() ? std::to_string(s->finishedMs) + " " + show(s->read) + " " +
                                   show(s->added) + " " + show(s->expired) + " " +
                                   show(s->unblocked) + " " + show(s->refused) + " " +
                                   show(s->skipped) + " " + show(s->lacking)
                             : s.error().Message();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Metrics, SyncGaugesLeaveOutWhatTheSyncDidNotTell) {
  SyncState s;
  s.finishedMs = 1765800000500;
  s.added = 4;
  s.lacking = 0;
  Exposition out;
  AddSyncState(out, s);
  std::string text = out.Text();
  EXPECT_NE(text.find("\nmoatline_sync_last_success_timestamp_seconds 1765800000.5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nmoatline_sync_last_entries{kind=\"added\"} 4\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("kind=\"read\""), std::string::npos) << text;
  EXPECT_NE(text.find("\nmoatline_drift_members 0\n"), std::string::npos) << text;
}

class AtomicWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/moatline-metrics-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::set<std::string> files() const {
    std::set<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    }
    if (d) ::closedir(d);
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(AtomicWriteTest, ReplacesTheFileWholeAndReadableByOthers) {
  std::string path = dir_ + "/moatline.prom";
  ASSERT_TRUE(WriteFileAtomically(path, "a 1\n").ok());
  ASSERT_TRUE(WriteFileAtomically(path, "b 2\n").ok());
  EXPECT_EQ(read("moatline.prom"), "b 2\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file is left beside it.
  EXPECT_EQ(files(), std::set<std::string>{"moatline.prom"});
}

TEST_F(AtomicWriteTest, AFailedRenameLeavesTheOldFileAndNoTemporaryOne) {
  // A folder where the file should be: the rename fails, nothing is left.
  ASSERT_EQ(::mkdir((dir_ + "/moatline.prom").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/moatline.prom/x").c_str(), 0755), 0);
  Status s = WriteFileAtomically(dir_ + "/moatline.prom", "a 1\n");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("rename"), std::string::npos) << s.error().Message();
  EXPECT_EQ(files(), std::set<std::string>{"moatline.prom"});

  Status missing = WriteFileAtomically(dir_ + "/nosuchdir/moatline.prom", "a 1\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace moatline::ctl
