#include "cmd/moatlinectl/report.h"

#include <gtest/gtest.h>

namespace moatline::ctl {
namespace {

TEST(Report, JsonRenderingPutsOkFirstAndTheErrorLast) {
  Report r;
  r.Field("address", "203.0.113.254").Field("http_ms", 1.25).Field("subscribers", Json());
  EXPECT_EQ(RenderJson(r), "{\"ok\":true,\"address\":\"203.0.113.254\",\"http_ms\":1.25,"
                           "\"subscribers\":null}\n");
  Report f = Report::Failure(1, "set blackhole4: \"x\"\n");
  f.Field("count", int64_t{3});
  EXPECT_EQ(RenderJson(f), "{\"ok\":false,\"count\":3,\"error\":\"set blackhole4: \\\"x\\\"\\n\"}\n");
}

TEST(Report, JsonValuesNestAndNumbersStayShort) {
  Json checks = Json::Array{};
  checks.Push(Json::Object{{"name", "redis"}, {"pass", true}});
  checks.Push(Json::Array{int64_t{-1}, 0.5, 2.0, 1.0 / 3});
  EXPECT_EQ(checks.Dump(), "[{\"name\":\"redis\",\"pass\":true},[-1,0.5,2,0.333]]");
  Json o;
  o.Set("a", int64_t{1}).Set("b", "x");
  EXPECT_EQ(o.Dump(), "{\"a\":1,\"b\":\"x\"}");
}

TEST(Report, FieldsReadBackAsNumbers) {
  Report r;
  r.Field("round_trip_ms", 12.5).Field("subscribers", int64_t{3}).Field("address", "x");
  r.Field("none", Json()).Field("round_trip_ms", 99.0);
  ASSERT_NE(r.Find("round_trip_ms"), nullptr);
  EXPECT_EQ(r.Find("round_trip_ms")->Number(), 12.5);  // the first of that name
  EXPECT_EQ(r.Find("subscribers")->Number(), 3.0);
  EXPECT_EQ(r.Find("address")->Number(), std::nullopt);
  EXPECT_EQ(r.Find("none")->Number(), std::nullopt);
  EXPECT_EQ(r.Find("missing"), nullptr);
}

TEST(Report, PrintableEscapesWhatATerminalWouldObey) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"\x1b[2J", "\\x1b[2J"},
      {"a\nb\rc", "a\\x0ab\\x0dc"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xc3(", "bad\\xc3("},
      {"\x7f\xff", "\\x7f\\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Printable(c.in), c.want);
  }
}

}  // namespace
}  // namespace moatline::ctl
