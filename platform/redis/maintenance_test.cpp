#include "platform/redis/maintenance.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/redis/test_values.h"

namespace moatline::redis {
namespace {

using testvalues::ValueOf;

using namespace std::chrono_literals;
using Clock = MaintenanceState::Clock;
using Effect = MaintenanceState::Effect;

std::string frame(std::initializer_list<std::string> items) {
  std::string out = ">" + std::to_string(items.size()) + "\r\n";
  for (const auto& i : items) {
    if (i == "_") {
      out += "_\r\n";
    } else if (!i.empty() && i[0] == ':') {
      out += i + "\r\n";
    } else {
      out += "$" + std::to_string(i.size()) + "\r\n" + i + "\r\n";
    }
  }
  return out;
}

TEST(MoveEndpointTest, AcceptsTheAnnouncedForms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.0.0.2:6380", "10.0.0.2:6380"},
      {"redis-2.example.com:7000", "redis-2.example.com:7000"},
      {"[2001:db8::2]:6380", "[2001:db8::2]:6380"},
      {"10.0.0.2", "10.0.0.2:6379"},
      {"redis-2.internal", "redis-2.internal:6379"},
      {"2001:db8::2", "[2001:db8::2]:6379"},
      {"::1", "[::1]:6379"},
      {"10.0.0.2:65536", nullptr},
      {"10.0.0.2:0", nullptr},
      {"10.0.0.2:", nullptr},
      {"10.0.0.2:-1", nullptr},
      {"host:80:90", nullptr},
      {"[2001:db8::2]", nullptr},
      {"[not-v6]:6379", nullptr},
      {"[2001:db8::2:6379", nullptr},
      {"", nullptr},
      {"two words", nullptr},
      {"host/path:1", nullptr},
      {"\x01\x02", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseMoveEndpoint(c.in);
    ASSERT_EQ(got.has_value(), c.want != nullptr);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A sequence of frames, each at an offset from t0, then the time-out and move
// state at an offset.
TEST(MaintenanceStateTest, FrameSequencesRaiseAndLowerTheTimeOuts) {
  struct Step {
    std::chrono::milliseconds at;
    std::string frame;  // empty: only check
    std::optional<Duration> read;  // time-out in force for a normal 3 s read afterwards
    int raises;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string migrating = frame({"MIGRATING", ":1", ":15", "1"});
  const std::string migrated = frame({"MIGRATED", ":2", "1"});
  const std::string failingOver = frame({"FAILING_OVER", ":3", ":10", "1"});
  const std::string failedOver = frame({"failed_over", ":4", "1"});
  const std::string smigrating = frame({"SMIGRATING", ":5", "1-100"});
  const std::string smigrated = frame({"SMIGRATED", ":6", "1-100"});
  const Duration normal = 3000ms, raised = 10000ms;
  const Case cases[] = {
      {"one raise and its end", {{0ms, migrating, raised, 1}, {1ms, migrated, normal, 0}}},
      {"raises nest",
       {{0ms, migrating, raised, 1},
        {1ms, failingOver, raised, 2},
        {2ms, migrated, raised, 1},
        {3ms, failedOver, normal, 0}}},
      {"sharded kinds count alike", {{0ms, smigrating, raised, 1}, {1ms, smigrated, normal, 0}}},
      {"an end without a start changes nothing", {{0ms, migrated, normal, 0}}},
      {"other notifications leave the time-outs", {{0ms, frame({"invalidate", "x"}), normal, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceState s;
    const auto t0 = Clock::now();
    for (const Step& step : c.steps) {
      if (!step.frame.empty()) {
        EXPECT_EQ(s.OnFrame(ValueOf(step.frame), t0 + step.at), Effect::kNone);
      }
      EXPECT_EQ(s.Timeout(normal, t0 + step.at), step.read);
      EXPECT_EQ(s.Raises(), step.raises);
      EXPECT_FALSE(s.MarkedToMove(t0 + step.at));
    }
  }
}

TEST(MaintenanceStateTest, PostMoveRaiseOutlastsTheLastEnd) {
  MaintenanceState s(10000ms);
  const auto t0 = Clock::now();
  s.RaiseUntil(t0 + 20s);
  EXPECT_EQ(s.Timeout(std::nullopt, t0), Duration(10000));  // a read without limit gets one
  s.OnFrame(ValueOf(frame({"MIGRATING", ":1", ":15", "1"})), t0 + 1s);
  s.OnFrame(ValueOf(frame({"MIGRATED", ":2", "1"})), t0 + 2s);
  EXPECT_EQ(s.Timeout(Duration(3000), t0 + 19s), Duration(10000));
  EXPECT_EQ(s.Timeout(Duration(3000), t0 + 20s), Duration(3000));
  EXPECT_EQ(s.Timeout(std::nullopt, t0 + 20s), std::nullopt);
}

TEST(MaintenanceStateTest, MovingMarksTheConnection) {
  struct Case {
    const char* name;
    std::string frame;
    Effect effect;
    std::optional<std::string> to;
    std::chrono::milliseconds due;  // when MarkedToMove turns true
  };
  const Case cases[] = {
      {"with endpoint: at once", frame({"MOVING", ":1", ":30", "10.0.0.2:6380"}), Effect::kMove,
       "10.0.0.2:6380", 0ms},
      {"bare host gets the default port", frame({"MOVING", ":1", ":30", "redis-2"}), Effect::kMove,
       "redis-2:6379", 0ms},
      {"null endpoint: current address after half the seconds",
       frame({"MOVING", ":1", ":30", "_"}), Effect::kMove, std::nullopt, 15000ms},
      {"absent endpoint likewise", frame({"MOVING", ":1", ":3"}), Effect::kMove, std::nullopt,
       1500ms},
      {"lower case name", frame({"moving", ":1", ":0", "10.0.0.2:6380"}), Effect::kMove,
       "10.0.0.2:6380", 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceState s;
    const auto t0 = Clock::now();
    EXPECT_EQ(s.OnFrame(ValueOf(c.frame), t0), c.effect);
    EXPECT_EQ(s.MovingTo(), c.to);
    if (c.due > 0ms) {
      EXPECT_FALSE(s.MarkedToMove(t0 + c.due - 1ms));
    }
    EXPECT_TRUE(s.MarkedToMove(t0 + c.due));
    EXPECT_EQ(s.MoveDueAt(), t0 + c.due);
  }
}

TEST(MaintenanceStateTest, UnreadableMovingClosesTheConnection) {
  const std::string cases[] = {
      frame({"MOVING", ":1", ":30", "10.0.0.2:99999"}),
      frame({"MOVING", ":1", ":30", "not an endpoint"}),
      frame({"MOVING", ":1", ":30", ":5"}),
      frame({"MOVING", ":1"}),
      frame({"MOVING", ":1", "soon"}),
      frame({"MOVING", ":1", ":-4"}),
      frame({"MOVING", ":1", ":30", "10.0.0.2:6380", "extra"}),
  };
  for (const std::string& f : cases) {
    SCOPED_TRACE(f);
    MaintenanceState s;
    EXPECT_EQ(s.OnFrame(ValueOf(f), Clock::now()), Effect::kClose);
    EXPECT_FALSE(s.MarkedToMove(Clock::now() + 1h));
  }
}

TEST(MaintenanceStateTest, WhetherTheConnectionStillServesAndWhereItMoves) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* name;
    std::string frame;
    Clock::duration after;  // asked this long after the frame
    bool unusable;
    std::optional<std::string> endpoint;
  } cases[] = {
      {"nothing announced", frame({"MIGRATING", ":1", ":15", ":1"}), 0s, false, std::nullopt},
      {"move to an endpoint: due at once, still usable to finish its command",
       frame({"MOVING", ":1", ":30", "10.0.0.2:6380"}), 0s, false, "10.0.0.2:6380"},
      {"move without endpoint, not yet due", frame({"MOVING", ":1", ":2"}), 999ms, false,
       std::nullopt},
      {"move without endpoint, due", frame({"MOVING", ":1", ":2"}), 1s, true, std::nullopt},
      {"unreadable announcement", frame({"MOVING", ":1", ":30", "10.0.0.2:99999"}), 0s, true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceState m;
    m.OnFrame(ValueOf(c.frame), t0);
    EXPECT_EQ(m.Unusable(t0 + c.after), c.unusable);
    EXPECT_EQ(m.DueEndpoint(t0 + c.after), c.endpoint);
  }
}

}  // namespace
}  // namespace moatline::redis
