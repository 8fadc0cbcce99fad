#include "platform/redis/pool_policy.h"

#include <gtest/gtest.h>

namespace moatline::redis {
namespace {

using namespace std::chrono_literals;
using Action = IdleVerdict::Action;

TEST(JudgeIdle, VerdictAndWhenToLookAgain) {
  const auto now = PolicyClock::now();
  struct Case {
    const char* name;
    bool usable;
    std::optional<PolicyClock::time_point> moveAt;
    Action want;
    std::optional<PolicyClock::time_point> lookAgain;
  } cases[] = {
      {"healthy and unmarked stays", true, std::nullopt, Action::kKeep, std::nullopt},
      {"unusable closes", false, std::nullopt, Action::kClose, std::nullopt},
      {"unusable closes even when marked", false, now, Action::kClose, std::nullopt},
      {"move due now hands off", true, now, Action::kHandoff, std::nullopt},
      {"move due earlier hands off", true, now - 1s, Action::kHandoff, std::nullopt},
      // A move without endpoint comes due later: the connection serves until
      // then, and an idle one is looked at again at that moment.
      {"move due later stays until then", true, now + 1s, Action::kKeep, now + 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleFacts f;
    f.usable = c.usable;
    f.moveAt = c.moveAt;
    f.now = now;
    IdleVerdict v = JudgeIdle(f);
    EXPECT_EQ(v.action, c.want);
    EXPECT_EQ(v.lookAgainAt, c.lookAgain);
  }
}

TEST(DialBreaker, FailsFastFromTheLimitUntilTheProbeConnects) {
  DialBreaker b(3);
  struct Step {
    const char* name;
    enum { kCycleFailed, kProbeFailed, kProbeConnected } event;
    const char* error;
    bool wantProbeStart;
    const char* wantFailFast;  // nullptr: dial normally
  } steps[] = {
      {"first failed cycle", Step::kCycleFailed, "refused 1", false, nullptr},
      {"second", Step::kCycleFailed, "refused 2", false, nullptr},
      {"third reaches the limit: probe starts", Step::kCycleFailed, "refused 3", true, "refused 3"},
      {"probe fails: its error is the one", Step::kProbeFailed, "refused 4", false, "refused 4"},
      {"a cycle beyond the limit starts no second probe", Step::kCycleFailed, "refused 5", false,
       "refused 5"},
      {"probe connects: dial again", Step::kProbeConnected, "", false, nullptr},
      {"counting starts over", Step::kCycleFailed, "refused 6", false, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    bool probe = false;
    switch (s.event) {
      case Step::kCycleFailed:
        probe = b.OnCycleFailed(Error(s.error));
        break;
      case Step::kProbeFailed:
        b.OnProbeFailed(Error(s.error));
        break;
      case Step::kProbeConnected:
        b.OnProbeConnected();
        break;
    }
    EXPECT_EQ(probe, s.wantProbeStart);
    auto fast = b.FailFast();
    if (s.wantFailFast == nullptr) {
      EXPECT_FALSE(fast.has_value());
    } else {
      ASSERT_TRUE(fast.has_value());
      EXPECT_EQ(fast->Message(), s.wantFailFast);
    }
  }
}

TEST(HandoffGate, OnePerEndpointAtATimeNoMoreThanTheLimitAndABrakeAfterAFailure) {
  const auto t0 = PolicyClock::now();
  HandoffGate g(2, 5s);
  struct Step {
    const char* name;
    enum { kStart, kSucceeded, kFailed } what;
    const char* endpoint;
    PolicyClock::duration at;
    bool want;  // kStart only
  } steps[] = {
      {"first to a", Step::kStart, "a:6379", 0s, true},
      {"second to a while the first runs", Step::kStart, "a:6379", 0s, false},
      {"first to b", Step::kStart, "b:6379", 0s, true},
      {"c beyond the limit", Step::kStart, "c:6379", 0s, false},
      {"a moved its connection", Step::kSucceeded, "a:6379", 1s, false},
      {"c now", Step::kStart, "c:6379", 1s, true},
      {"a again beyond the limit", Step::kStart, "a:6379", 1s, false},
      {"b spent its tries", Step::kFailed, "b:6379", 2s, false},
      {"b braked", Step::kStart, "b:6379", 6s, false},
      {"a free again", Step::kStart, "a:6379", 6s, true},
      {"c moved", Step::kSucceeded, "c:6379", 7s, false},
      {"b after the brake", Step::kStart, "b:6379", 7s, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.what == Step::kStart) {
      EXPECT_EQ(g.TryStart(s.endpoint, t0 + s.at), s.want);
    } else {
      g.Finished(s.endpoint, s.what == Step::kFailed, t0 + s.at);
    }
  }
  EXPECT_EQ(g.Running(), 2u);
}

TEST(HandoffGate, BrakesStayBoundedByTheLimit) {
  const auto t0 = PolicyClock::now();
  HandoffGate g(2, 1min);
  for (const char* e : {"a:1", "b:1", "c:1"}) {
    ASSERT_TRUE(g.TryStart(e, t0));
    g.Finished(e, /*failed=*/true, t0);
  }
  // Only two brakes are kept: the oldest ("a") gave way.
  EXPECT_TRUE(g.TryStart("a:1", t0 + 1s));
  EXPECT_FALSE(g.TryStart("c:1", t0 + 1s));
}

}  // namespace
}  // namespace moatline::redis
