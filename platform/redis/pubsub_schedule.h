#pragma once

// The subscription's timing as a pure machine fed events and the clock:
// the pause before the next receive after a failed one (none for the first
// failure after a success, the retry pause for each further one), and when
// the health check's PING is due (the health-check interval after the last
// sign of life or PING). The subscription (pubsub.cpp) waits and acts.
//
// Not thread-safe; one per subscription, on its I/O thread.

#include <chrono>

#include "platform/redis/options.h"

namespace moatline::redis {

class SubscriptionSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Event {
    kOpened,         // the message stream opened
    kSignOfLife,     // a confirmation, message or pong was read
    kFailedReceive,  // a receive failed
    kPing,           // the health check wrote, or tried to write, a PING
  };

  struct Plan {
    // Before the next receive (after kFailedReceive; zero otherwise).
    Clock::duration pause{0};
    // When the next PING is due unless a sign of life comes first.
    Clock::time_point pingAt;
  };

  SubscriptionSchedule(Duration healthCheck, Duration retryPause)
      : healthCheck_(healthCheck), retryPause_(retryPause) {}

  Plan Next(Clock::time_point now, Event event);

  Clock::time_point PingAt() const { return lastLife_ + healthCheck_; }
  // A health-check timer that fired for an earlier deadline finds no PING due.
  bool PingDue(Clock::time_point now) const { return now >= PingAt(); }

 private:
  const Clock::duration healthCheck_;
  const Clock::duration retryPause_;
  Clock::time_point lastLife_{};
  int failures_ = 0;  // consecutive failed receives
};

}  // namespace moatline::redis
