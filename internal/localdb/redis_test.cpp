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

// A lookup over a fixed set of variables; every other one is unset.
Lookup from(const std::map<std::string, std::string>& vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OptionsFromLookupTest, MapsTheVariables) {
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
    auto o = OptionsFromLookup(from(c.env));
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

TEST(OptionsFromLookupTest, RejectsABadDatabaseNumber) {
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
    auto o = OptionsFromLookup(from({{"REDIS_DATABASE", c.value}}));
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().Message(), c.text);
    ASSERT_NE(o.error().Cause(), nullptr);
  }
}

TEST(OptionsFromEnvironmentTest, ReadsTheProcessEnvironment) {
  const char* names[] = {"REDIS_HOST", "REDIS_SSL", "REDIS_DATABASE", "REDIS_USER",
                         "REDIS_PASSWORD"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* old = ::getenv(name);
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(name);
  }
  ::setenv("REDIS_HOST", "/run/r.sock", 1);
  ::setenv("REDIS_SSL", "yes", 1);
  ::setenv("REDIS_DATABASE", "7", 1);
  ::setenv("REDIS_USER", "u", 1);
  ::setenv("REDIS_PASSWORD", "p", 1);
  auto o = optionsFromEnvironment();
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->address, "/run/r.sock");
  EXPECT_TRUE(o->tls);
  EXPECT_EQ(o->db, 7);
  EXPECT_EQ(o->user, "u");
  EXPECT_EQ(o->password, "p");
}

}  // namespace
}  // namespace moatline::localdb
