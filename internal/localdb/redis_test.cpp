#include "internal/localdb/redis.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace moatline::localdb {
namespace {

TEST(ParseIntTest, AcceptsWhatGoParseIntAccepts) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"3", 3},
      {"+3", 3},
      {"003", 3},
      {"-1", -1},
      {"-0", 0},
      {"+0000", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"00000000000000000000000000015", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseInt(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value(), c.want);
  }
}

TEST(ParseIntTest, RejectsWithGoNumErrorText) {
  struct Case {
    const char* in;
    const char* text;
  };
  const Case cases[] = {
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {" 3", R"(strconv.ParseInt: parsing " 3": invalid syntax)"},
      {"3 ", R"(strconv.ParseInt: parsing "3 ": invalid syntax)"},
      {"three", R"(strconv.ParseInt: parsing "three": invalid syntax)"},
      {"+", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"+-1", R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1.0", R"(strconv.ParseInt: parsing "1.0": invalid syntax)"},
      {"\t1", R"(strconv.ParseInt: parsing "\t1": invalid syntax)"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"18446744073709551616",
       R"(strconv.ParseInt: parsing "18446744073709551616": value out of range)"},
      // The overflow is found before the bad character that follows it.
      {"99999999999999999999x",
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"9x9999999999999999999",
       R"(strconv.ParseInt: parsing "9x9999999999999999999": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseInt(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

// Sets the five variables for one case and restores them afterwards.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& vars) {
    for (const char* name :
         {"REDIS_HOST", "REDIS_SSL", "REDIS_DATABASE", "REDIS_USER", "REDIS_PASSWORD"}) {
      const char* old = ::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Environment() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(OptionsFromEnvironmentTest, MapsTheVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string address;
    bool tls;
    int64_t db;
    std::string user, password;
  };
  const Case cases[] = {
      {"nothing set", {}, "localhost:6379", false, 0, "", ""},
      {"empty values",
       {{"REDIS_HOST", ""}, {"REDIS_DATABASE", ""}},
       "localhost:6379",
       false,
       0,
       "",
       ""},
      {"host verbatim", {{"REDIS_HOST", " redis:1 "}}, " redis:1 ", false, 0, "", ""},
      {"unix socket", {{"REDIS_HOST", "/run/redis.sock"}}, "/run/redis.sock", false, 0, "", ""},
      {"tls yes", {{"REDIS_SSL", "yes"}}, "localhost:6379", true, 0, "", ""},
      {"tls YES is no tls", {{"REDIS_SSL", "YES"}}, "localhost:6379", false, 0, "", ""},
      {"tls true is no tls", {{"REDIS_SSL", "true"}}, "localhost:6379", false, 0, "", ""},
      {"database +3", {{"REDIS_DATABASE", "+3"}}, "localhost:6379", false, 3, "", ""},
      {"database 003", {{"REDIS_DATABASE", "003"}}, "localhost:6379", false, 3, "", ""},
      {"database -1", {{"REDIS_DATABASE", "-1"}}, "localhost:6379", false, -1, "", ""},
      {"user and password verbatim",
       {{"REDIS_USER", " al ice"}, {"REDIS_PASSWORD", "p w\n"}},
       "localhost:6379",
       false,
       0,
       " al ice",
       "p w\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment e(c.env);
    auto o = optionsFromEnvironment();
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(o->address, c.address);
    EXPECT_EQ(o->tls, c.tls);
    EXPECT_EQ(o->db, c.db);
    EXPECT_EQ(o->user, c.user);
    EXPECT_EQ(o->password, c.password);
    // The fixed settings stay at their values.
    EXPECT_EQ(o->dialTimeout, std::chrono::seconds(5));
    EXPECT_EQ(o->maxAttempts, 11);
    EXPECT_EQ(o->poolSize, 0);
  }
}

TEST(OptionsFromEnvironmentTest, RejectsABadDatabaseNumber) {
  struct Case {
    const char* value;
    const char* text;
  };
  const Case cases[] = {
      {" 3",
       R"(invalid REDIS_DATABASE value " 3": strconv.ParseInt: parsing " 3": invalid syntax)"},
      {"3 ",
       R"(invalid REDIS_DATABASE value "3 ": strconv.ParseInt: parsing "3 ": invalid syntax)"},
      {"word",
       R"(invalid REDIS_DATABASE value "word": strconv.ParseInt: parsing "word": invalid syntax)"},
      {"99999999999999999999",
       R"(invalid REDIS_DATABASE value "99999999999999999999": strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"a\"b\\c\x01",
       R"(invalid REDIS_DATABASE value "a\"b\\c\x01": strconv.ParseInt: parsing "a\"b\\c\x01": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Environment e(std::map<std::string, std::string>{{"REDIS_DATABASE", c.value}});
    auto o = optionsFromEnvironment();
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().Message(), c.text);
    ASSERT_NE(o.error().Cause(), nullptr);
  }
}

}  // namespace
}  // namespace moatline::localdb
