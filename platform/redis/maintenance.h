#pragma once

// The maintenance state of one connection, fed the server's maintenance
// notifications and the time. Pure: it decides, the connection acts.
//
//   "MIGRATING", "FAILING_OVER", "SMIGRATING"  one more time-out raise: the
//                                              read and write time-outs
//                                              become the raised time-out
//   "MIGRATED", "FAILED_OVER", "SMIGRATED"     one raise fewer; with none left
//                                              the time-outs return to normal
//                                              once a post-move raise ran out
//   "MOVING" seq seconds endpoint              marked to move to the endpoint
//   "MOVING" seq seconds [null]                after half the seconds, marked to
//                                              move to the client's current
//                                              address
//
// Endpoints: "host:port", "[v6]:port", a bare host or IPv6 address (port
// 6379). Anything else (garbage, a port out of range) makes the frame fatal
// to the connection: it must be closed.
//
// Not thread-safe; one per connection.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/redis/options.h"
#include "platform/resp/resp.h"

namespace moatline::redis {

// "host:port" for an endpoint text as the server announces it, with port
// 6379 when it names none; std::nullopt when it is no endpoint.
std::optional<std::string> ParseMoveEndpoint(std::string_view text);

class MaintenanceState {
 public:
  using Clock = std::chrono::steady_clock;

  // What a frame asks of the connection.
  enum class Effect {
    kNone,   // nothing beyond the state kept here
    kMove,   // the connection is now marked to move (MovingTo tells where)
    kClose,  // an unreadable notification: close this connection alone
  };

  explicit MaintenanceState(Duration raisedTimeout = Duration(10000))
      : raisedTimeout_(raisedTimeout) {}

  // A maintenance push frame (see push.h), at `now`.
  Effect OnFrame(const resp::Value& frame, Clock::time_point now);

  // Raises the time-outs until `end` whatever the notifications say (a
  // connection just moved).
  void RaiseUntil(Clock::time_point end);

  // The time-out in force at `now` in place of `normal`: the raised one
  // while a raise holds. Without a normal time-out (a read that may wait for
  // ever) there is none unless raised.
  std::optional<Duration> Timeout(std::optional<Duration> normal, Clock::time_point now) const;
  bool Raised(Clock::time_point now) const;
  int Raises() const { return raises_; }

  // Whether the connection is marked to move at `now`; the endpoint to move
  // to, or std::nullopt for the client's current address. A move without an
  // endpoint becomes due half its seconds after the frame.
  bool MarkedToMove(Clock::time_point now) const;
  const std::optional<std::string>& MovingTo() const { return moveTo_; }
  // When a move becomes due (for a timer); nullopt when none is announced.
  std::optional<Clock::time_point> MoveDueAt() const;

  // The connection must not serve any more at `now`: an announcement could
  // not be read (kClose), or a move without endpoint has come due (it is
  // replaced by one to the client's current address).
  bool Unusable(Clock::time_point now) const;
  // The endpoint a move that has come due names; nullopt when none is due
  // or the move names none.
  std::optional<std::string> DueEndpoint(Clock::time_point now) const;

 private:
  Effect onFrame(const resp::Value& frame, Clock::time_point now);

  const Duration raisedTimeout_;
  int raises_ = 0;
  std::optional<Clock::time_point> raisedUntil_;
  bool moving_ = false;
  Clock::time_point moveAt_{};
  std::optional<std::string> moveTo_;
  bool unreadable_ = false;
};

}  // namespace moatline::redis
