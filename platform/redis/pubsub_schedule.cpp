#include "platform/redis/pubsub_schedule.h"

namespace moatline::redis {

SubscriptionSchedule::Plan SubscriptionSchedule::Next(Clock::time_point now, Event event) {
  Plan p;
  switch (event) {
    case Event::kOpened:
    case Event::kSignOfLife:
      lastLife_ = now;
      failures_ = 0;
      break;
    case Event::kFailedReceive:
      // The first retry after a success goes at once.
      if (failures_++ > 0) p.pause = retryPause_;
      break;
    case Event::kPing:
      lastLife_ = now;
      break;
  }
  p.pingAt = PingAt();
  return p;
}

}  // namespace moatline::redis
