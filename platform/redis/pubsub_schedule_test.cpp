#include "platform/redis/pubsub_schedule.h"

#include <gtest/gtest.h>

namespace moatline::redis {
namespace {

using namespace std::chrono_literals;
using Event = SubscriptionSchedule::Event;
using Clock = SubscriptionSchedule::Clock;

TEST(SubscriptionSchedule, RetryPauseAndHealthCheckDeadline) {
  SubscriptionSchedule s(Duration(3000), Duration(100));
  const Clock::time_point t0 = Clock::now();
  struct Step {
    const char* name;
    Clock::duration at;  // since t0
    Event event;
    Clock::duration pause;
    Clock::duration pingAt;  // since t0
  } steps[] = {
      {"opened: PING due an interval later", 0s, Event::kOpened, 0ms, 3s},
      {"first failure retries at once", 10ms, Event::kFailedReceive, 0ms, 3s},
      {"second failure pauses", 20ms, Event::kFailedReceive, 100ms, 3s},
      {"third pauses too", 130ms, Event::kFailedReceive, 100ms, 3s},
      {"a sign of life moves the PING and clears the failures", 1s, Event::kSignOfLife, 0ms, 4s},
      {"the next failure goes at once again", 1100ms, Event::kFailedReceive, 0ms, 4s},
      {"a PING moves the next one", 4s, Event::kPing, 0ms, 7s},
      {"a PING clears no failure", 4100ms, Event::kFailedReceive, 100ms, 7s},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    auto p = s.Next(t0 + st.at, st.event);
    EXPECT_EQ(p.pause, st.pause);
    EXPECT_EQ(p.pingAt, t0 + st.pingAt);
    EXPECT_EQ(s.PingAt(), t0 + st.pingAt);
  }
  EXPECT_FALSE(s.PingDue(t0 + 7s - 1ms)) << "a timer of an earlier deadline finds nothing due";
  EXPECT_TRUE(s.PingDue(t0 + 7s));
}

}  // namespace
}  // namespace moatline::redis
