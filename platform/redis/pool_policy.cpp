#include "platform/redis/pool_policy.h"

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

bool HandoffGate::TryStart(const std::string& endpoint) {
  if (running_.size() >= limit_ || running_.count(endpoint)) return false;
  running_.insert(endpoint);
  return true;
}

}  // namespace moatline::redis
