#pragma once

// A cancellation and deadline carrier handed to operations that may wait
// (Redis commands: their back-off waits and waits for a connection).
//
// Background() is never cancelled and has no deadline; the daemon uses only
// that one. WithCancel / WithDeadline exist for callers and tests that need a
// bound. Copies share the same state. Thread-safe.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace moatline {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background() { return Context(); }
  // A child that is cancelled when Cancel() is called on it (or on any copy).
  static Context WithCancel(const Context& parent);
  // A child whose deadline is the earlier of `deadline` and the parent's.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  void Cancel() const;
  // True once cancelled or past the deadline (parents included).
  bool Done() const;
  // True only for a cancellation (not a deadline).
  bool Cancelled() const;
  std::optional<Clock::time_point> Deadline() const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<State> parent;
  };
  Context() = default;
  std::shared_ptr<State> state_;  // null: background
};

}  // namespace moatline
