#pragma once

// The command pool's policy as pure machines, fed facts and a clock; the
// client (client.cpp) gathers the facts, does the I/O and acts on the
// answers.
//
//  - JudgeIdle: what becomes of a pooled connection that is idle, taken or
//    given back, and when to look at an idle one again;
//  - DialBreaker: the count of failed dial cycles, failing fast once it
//    reaches the pool size, and the background probe that resets it;
//  - HandoffGate: which marked connections may move (one hand-off per
//    announced endpoint at a time, at most the pool size in all, none to an
//    endpoint whose last hand-off failed a moment ago).
//
// Not thread-safe; the client keeps them on its I/O thread.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/base/error.h"

namespace moatline::redis {

using PolicyClock = std::chrono::steady_clock;

// What is known of a pooled connection at one moment.
struct IdleFacts {
  // Nothing wrong was found: not broken, not closed by the server, nothing
  // but push frames waiting, not past the idle expiry.
  bool usable = true;
  // Marked to move (maintenance notifications): when the move comes due;
  // std::nullopt when it is not marked.
  std::optional<PolicyClock::time_point> moveAt;
  PolicyClock::time_point now{};
};

struct IdleVerdict {
  enum class Action {
    kKeep,     // serve (when taken) or stay idle (otherwise)
    kHandoff,  // serves no further command: move it in the background
    kClose,    // close it and let it leave the pool
  };
  Action action = Action::kKeep;
  // For a connection that stays idle: when a marked move comes due, the
  // moment to look at it again even if nothing arrives on it.
  std::optional<PolicyClock::time_point> lookAgainAt;
};

IdleVerdict JudgeIdle(const IdleFacts& facts);

// Failed dial cycles of the pool. Once `limit` (the pool size) cycles have
// failed, new connections fail at once with the last cycle's error, and a
// probe dials in the background until one connects, which sets the count
// back to 0. A successful cycle does not lower the count.
class DialBreaker {
 public:
  explicit DialBreaker(int limit) : limit_(limit) {}

  // Before a dial cycle: the error to fail with at once, if the breaker is open.
  std::optional<Error> FailFast() const;
  // After a failed cycle; true when the probe must start now (the count
  // has just reached the limit).
  bool OnCycleFailed(const Error& last);
  // The probe's outcomes: a failed dial keeps the breaker open with its
  // error; a connect closes it.
  void OnProbeFailed(const Error& last) { last_ = last; }
  void OnProbeConnected() { failures_ = 0; }

  int Failures() const { return failures_; }

 private:
  const int limit_;
  int failures_ = 0;
  std::optional<Error> last_;
};

// Hand-offs under way, by endpoint, and a brake on endpoints whose last
// hand-off failed: every try of a hand-off logs a line, so the tries are
// what is bounded.
class HandoffGate {
 public:
  HandoffGate(int limit, PolicyClock::duration brake) : limit_(limit), brake_(brake) {}

  // True when a hand-off to `endpoint` may start at `now`, and then counts
  // it: none runs to that endpoint, fewer than the limit run in all, and
  // the endpoint's last hand-off did not fail within the brake.
  bool TryStart(const std::string& endpoint, PolicyClock::time_point now);
  // The hand-off to `endpoint` ended; `failed` when it did not move the
  // connection, which brakes that endpoint until `now` + the brake.
  void Finished(const std::string& endpoint, bool failed, PolicyClock::time_point now);
  size_t Running() const { return running_.size(); }

 private:
  const size_t limit_;
  const PolicyClock::duration brake_;
  std::set<std::string> running_;
  // Braked endpoints and until when; at most `limit_` (the oldest brake
  // gives way).
  std::map<std::string, PolicyClock::time_point> brakedUntil_;
};

}  // namespace moatline::redis
