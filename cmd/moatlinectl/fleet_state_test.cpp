#include "cmd/moatlinectl/fleet_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

namespace moatline::ctl {
namespace {

TEST(Duration, ParsesCountsWithTheirUnit) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"90s", 90000},     {"3m", 180000},  {"2h", 7200000},        {"30d", 2592000000},
      {"500ms", 500},     {"1d", 86400000}, {"0s", std::nullopt},   {"10", std::nullopt},
      {"s", std::nullopt}, {"-5s", std::nullopt}, {"5 s", std::nullopt}, {"5w", std::nullopt},
      {"", std::nullopt}, {"99999999999999999d", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_EQ(d.ok(), c.ms.has_value()) << (d.ok() ? "" : d.error().Message());
    if (c.ms) {
      EXPECT_EQ(*d, *c.ms);
    }
  }
}

// A sorted set as Redis keeps it, answering ZRANGE min +inf BYSCORE LIMIT.
struct SortedSet {
  std::map<std::string, double> scores;
  std::vector<Scored> Range(double min, int64_t offset, int64_t limit) const {
    std::vector<Scored> all;
    for (const auto& [m, s] : scores) {
      if (s >= min) all.push_back({s, m});
    }
    std::sort(all.begin(), all.end(), Before);
    std::vector<Scored> out;
    for (int64_t i = offset; i < static_cast<int64_t>(all.size()) && i < offset + limit; ++i) {
      out.push_back(all[i]);
    }
    return out;
  }
};

// Walks `set` with pages of `limit`, calling `between(page number, set)`
// before each page; returns every member handed out, in order.
std::vector<Scored> walk(SortedSet& set, PageCursor cursor, int64_t limit,
                         const std::function<void(int, SortedSet&)>& between) {
  std::vector<Scored> out;
  for (int page = 0; !cursor.Done(); ++page) {
    if (page > 1000) {
      ADD_FAILURE() << "the walk does not end";
      break;
    }
    between(page, set);
    auto q = cursor.Next();
    std::vector<Scored> got = set.Range(q.minScore, q.offset, limit);
    size_t first = cursor.Accept(got, limit);
    for (size_t i = first; i < got.size(); ++i) out.push_back(got[i]);
  }
  return out;
}

TEST(PageCursor, HandsOutEveryMemberOnceWhenNothingChanges) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> members;
    int64_t limit;
  } cases[] = {
      {"distinct scores", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}, 2},
      {"a tie across a page boundary", {{"a", 1}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 3}}, 2},
      {"a tie longer than a page", {{"a", 5}, {"b", 5}, {"c", 5}, {"d", 5}, {"e", 5}, {"f", 6}}, 2},
      {"everything one score", {{"a", 7}, {"b", 7}, {"c", 7}, {"d", 7}}, 3},
      {"a page exactly full at the end", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, 2},
      {"empty", {}, 3},
      {"smallest page", {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 2}, {"e", 2}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortedSet set;
    for (const auto& [m, s] : c.members) set.scores[m] = s;
    auto got = walk(set, PageCursor(-1e300), c.limit, [](int, SortedSet&) {});
    std::vector<Scored> want = set.Range(-1e300, 0, 1000);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].member, want[i].member);
      EXPECT_EQ(got[i].score, want[i].score);
    }
  }
}

TEST(PageCursor, SkipsNoMemberWhileOthersWrite) {
  // Each case changes the set before one page; every member present from
  // start to end must be handed out (some may come twice).
  struct Case {
    const char* name;
    int64_t limit;
    int atPage;
    std::function<void(SortedSet&)> change;
  } cases[] = {
      {"members before the cursor removed", 3, 1,
       [](SortedSet& s) { s.scores.erase("m00"); s.scores.erase("m01"); }},
      {"a tied member before the cursor moves forward", 3, 2,
       [](SortedSet& s) { s.scores["m01"] = 100; }},
      {"members inserted before the cursor in its tie", 3, 1,
       [](SortedSet& s) { s.scores["a0"] = 5; s.scores["a1"] = 5; s.scores["a2"] = 5; }},
      {"the cursor's own member removed", 4, 1, [](SortedSet& s) { s.scores.erase("m03"); }},
      {"the whole tie before the cursor trimmed", 2, 2,
       [](SortedSet& s) {
         for (int i = 0; i < 4; ++i) s.scores.erase("m0" + std::to_string(i));
       }},
      {"new members recorded at the end", 3, 2, [](SortedSet& s) { s.scores["z"] = 50; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortedSet set;
    // Ten members sharing score 5, then five of their own scores.
    for (int i = 0; i < 10; ++i) set.scores["m0" + std::to_string(i)] = 5;
    for (int i = 0; i < 5; ++i) set.scores["n" + std::to_string(i)] = 6 + i;
    SortedSet before = set;
    auto got = walk(set, PageCursor(0), c.limit, [&](int page, SortedSet& s) {
      if (page == c.atPage) c.change(s);
    });
    std::set<std::string> seen;
    for (const Scored& g : got) seen.insert(g.member);
    for (const auto& [m, score] : before.scores) {
      if (set.scores.count(m)) {
        EXPECT_TRUE(seen.count(m)) << m << " skipped";
      }
    }
    if (set.scores.count("z")) {
      EXPECT_TRUE(seen.count("z"));
    }
  }
}

TEST(PageCursor, StartsAtAGivenMember) {
  SortedSet set;
  for (const char* m : {"a", "b", "c", "d"}) set.scores[m] = 3;
  set.scores["e"] = 4;
  auto got = walk(set, PageCursor(Scored{3, "c"}), 2, [](int, SortedSet&) {});
  std::vector<std::string> members;
  for (const Scored& g : got) members.push_back(g.member);
  EXPECT_EQ(members, (std::vector<std::string>{"c", "d", "e"}));
}

TEST(Decide, TheLastWordAndTheSetsTimeOut) {
  constexpr int64_t now = 1'000'000'000;
  struct Case {
    const char* name;
    double block;
    std::optional<double> unblock;
    std::optional<uint32_t> setTimeout;
    Fate fate;
    std::optional<uint32_t> timeout;
  } cases[] = {
      {"no time-out: added for ever", now - 86400000.0, {}, {}, Fate::kAdd, {}},
      {"time-out 0 means for ever", now - 86400000.0, {}, 0u, Fate::kAdd, {}},
      {"10 s old in a 60 s set", now - 10000.0, {}, 60u, Fate::kAdd, 50u},
      {"10.5 s old: rounded down", now - 10500.0, {}, 60u, Fate::kAdd, 49u},
      {"2 min old in a 60 s set", now - 120000.0, {}, 60u, Fate::kExpired, {}},
      {"exactly the time-out", now - 60000.0, {}, 60u, Fate::kExpired, {}},
      {"less than 1 s left", now - 59500.0, {}, 60u, Fate::kSkipped, {}},
      {"exactly 1 s left", now - 59000.0, {}, 60u, Fate::kAdd, 1u},
      {"from the future: the full time-out", now + 5000.0, {}, 60u, Fate::kAdd, 60u},
      {"unblocked later", now - 5000.0, now - 1000.0, {}, Fate::kUnblocked, {}},
      {"blocked again after the unblock", now - 1000.0, now - 5000.0, {}, Fate::kAdd, {}},
      {"a tie keeps the block", now - 1000.0, now - 1000.0, {}, Fate::kAdd, {}},
      {"unblocked beats expired", now - 120000.0, now - 1.0, 60u, Fate::kUnblocked, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = Decide(c.block, c.unblock, now, c.setTimeout);
    EXPECT_EQ(d.fate, c.fate);
    EXPECT_EQ(d.timeout, c.timeout);
  }
}

resp::Value bulk(std::string s) {
  resp::Value v;
  v.type = resp::Type::BulkString;
  v.str = std::move(s);
  return v;
}
resp::Value dbl(double d) {
  resp::Value v;
  v.type = resp::Type::Double;
  v.dbl = d;
  return v;
}
resp::Value array(std::vector<resp::Value> e) {
  resp::Value v;
  v.type = resp::Type::Array;
  v.elements = std::move(e);
  return v;
}

TEST(ParseScored, ReadsBothProtocolsAndRefusesOddShapes) {
  struct Case {
    const char* name;
    resp::Value reply;
    std::vector<std::pair<std::string, double>> want;  // empty with ok=false: an error
    bool ok;
  } cases[] = {
      {"RESP2 flat", array({bulk("a"), bulk("1797367233375"), bulk("b"), bulk("+inf")}),
       {{"a", 1797367233375.0}, {"b", HUGE_VAL}}, true},
      {"RESP3 pairs", array({array({bulk("a"), dbl(5)}), array({bulk("b"), dbl(6.5)})}),
       {{"a", 5}, {"b", 6.5}}, true},
      {"empty", array({}), {}, true},
      {"odd flat count", array({bulk("a")}), {}, false},
      {"score not a number", array({bulk("a"), bulk("x1")}), {}, false},
      {"not an array", bulk("a"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseScored(c.reply);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].member, c.want[i].first);
      EXPECT_EQ((*got)[i].score, c.want[i].second);
    }
  }
}

TEST(ScoreArg, KeepsMillisecondsExact) {
  struct Case {
    double score;
    const char* text;
  } cases[] = {{1797367233375.0, "1797367233375"}, {-HUGE_VAL, "-inf"}, {HUGE_VAL, "+inf"},
               {1.5, "1.5"}, {-3, "-3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ScoreArg(c.score), c.text);
  }
}

TEST(ParseTime, MillisecondsOfTheServersClock) {
  auto t = ParseTime(array({bulk("1797367233"), bulk("375999")}));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, 1797367233375);
  EXPECT_FALSE(ParseTime(array({bulk("17x"), bulk("1")})).ok());
  EXPECT_FALSE(ParseTime(array({bulk("1")})).ok());
}

}  // namespace
}  // namespace moatline::ctl
