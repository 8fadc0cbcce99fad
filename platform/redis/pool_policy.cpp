#include "platform/redis/pool_policy.h"

#include <algorithm>

namespace moatline::redis {

IdleVerdict JudgeIdle(const IdleFacts& f) {
  IdleVerdict v;
  if (!f.usable) {
    v.action = IdleVerdict::Action::kClose;
  } else if (f.moveAt && f.now >= *f.moveAt) {
    v.action = IdleVerdict::Action::kHandoff;
  } else {
    v.lookAgainAt = f.moveAt;
  }
  return v;
}

std::optional<Error> DialBreaker::FailFast() const {
  if (failures_ >= limit_ && last_) return last_;
  return std::nullopt;
}

bool DialBreaker::OnCycleFailed(const Error& last) {
  last_ = last;
  return ++failures_ == limit_;
}

bool HandoffGate::TryStart(const std::string& endpoint, PolicyClock::time_point now) {
  if (running_.size() >= limit_ || running_.count(endpoint)) return false;
  auto braked = brakedUntil_.find(endpoint);
  if (braked != brakedUntil_.end()) {
    if (now < braked->second) return false;
    brakedUntil_.erase(braked);
  }
  running_.insert(endpoint);
  return true;
}

void HandoffGate::Finished(const std::string& endpoint, bool failed,
                           PolicyClock::time_point now) {
  running_.erase(endpoint);
  if (!failed) {
    brakedUntil_.erase(endpoint);
    return;
  }
  std::erase_if(brakedUntil_, [now](const auto& b) { return b.second <= now; });
  if (brakedUntil_.size() >= limit_ && !brakedUntil_.count(endpoint)) {
    auto oldest = std::min_element(brakedUntil_.begin(), brakedUntil_.end(),
                                   [](const auto& x, const auto& y) { return x.second < y.second; });
    brakedUntil_.erase(oldest);
  }
  brakedUntil_[endpoint] = now + brake_;
}

}  // namespace moatline::redis
