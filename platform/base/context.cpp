#include "platform/base/context.h"

namespace moatline {

Context Context::WithCancel(const Context& parent) {
  Context c;
  c.state_ = std::make_shared<State>();
  c.state_->parent = parent.state_;
  c.state_->deadline = parent.Deadline();
  return c;
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

void Context::Cancel() const {
  if (state_) state_->cancelled = true;
}

bool Context::Cancelled() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled) return true;
  }
  return false;
}

bool Context::Done() const {
  if (Cancelled()) return true;
  auto d = Deadline();
  return d && Clock::now() >= *d;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

}  // namespace moatline
