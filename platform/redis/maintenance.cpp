#include "platform/redis/maintenance.h"

#include <arpa/inet.h>

#include <charconv>

#include "platform/base/hostport.h"
#include "platform/redis/push.h"

namespace moatline::redis {

namespace {

constexpr std::string_view kDefaultPort = "6379";

bool isIpv6(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN];
  s.copy(text, s.size());
  text[s.size()] = '\0';
  unsigned char out[16];
  return inet_pton(AF_INET6, text, out) == 1;
}

// A host name or IPv4 address: letters, digits, '.', '-' and '_', at most 253.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The frame's element `i` as an integer (an integer, or a decimal text).
std::optional<int64_t> integerAt(const resp::Value& frame, size_t i) {
  if (i >= frame.elements.size()) return std::nullopt;
  const resp::Value& v = frame.elements[i];
  if (v.type == resp::Type::Integer) return v.integer;
  if (!v.IsString()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.str.data(), v.str.data() + v.str.size(), n);
  if (ec != std::errc() || p != v.str.data() + v.str.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string> ParseMoveEndpoint(std::string_view text) {
  if (isIpv6(text)) return JoinHostPort(text, kDefaultPort);
  if (text.find(':') == std::string_view::npos) {
    if (!isHostName(text)) return std::nullopt;
    return JoinHostPort(text, kDefaultPort);
  }
  auto hp = SplitHostPort(text);
  if (!hp) return std::nullopt;
  auto port = ParsePort(hp->port);
  if (!port || *port == 0) return std::nullopt;
  bool bracketed = !text.empty() && text[0] == '[';
  if (bracketed ? !isIpv6(hp->host) : !isHostName(hp->host)) return std::nullopt;
  return JoinHostPort(hp->host, hp->port);
}

MaintenanceState::Effect MaintenanceState::OnFrame(const resp::Value& frame,
                                                   Clock::time_point now) {
  Effect e = onFrame(frame, now);
  if (e == Effect::kClose) unreadable_ = true;
  return e;
}

MaintenanceState::Effect MaintenanceState::onFrame(const resp::Value& frame,
                                                   Clock::time_point now) {
  switch (ClassifyPush(frame)) {
    case PushKind::kMigrating:
    case PushKind::kFailingOver:
    case PushKind::kSMigrating:
      ++raises_;
      return Effect::kNone;
    case PushKind::kMigrated:
    case PushKind::kFailedOver:
    case PushKind::kSMigrated:
      if (raises_ > 0) --raises_;
      return Effect::kNone;
    case PushKind::kMoving: {
      // "MOVING" seq seconds [endpoint]
      const auto& e = frame.elements;
      std::optional<int64_t> seconds = integerAt(frame, 2);
      if (!seconds || *seconds < 0) return Effect::kClose;
      if (e.size() > 4) return Effect::kClose;
      if (e.size() == 4 && e[3].type != resp::Type::Null) {
        if (!e[3].IsString()) return Effect::kClose;
        auto endpoint = ParseMoveEndpoint(e[3].str);
        if (!endpoint) return Effect::kClose;
        moving_ = true;
        moveAt_ = now;
        moveTo_ = std::move(endpoint);
        return Effect::kMove;
      }
      // Without endpoint: to the current address, after half the seconds.
      // (Capped at a day: a larger figure is no plan a server would announce.)
      int64_t halfMs = std::min<int64_t>(*seconds, 86400) * 500;
      moving_ = true;
      moveAt_ = now + std::chrono::milliseconds(halfMs);
      moveTo_.reset();
      return Effect::kMove;
    }
    default:
      return Effect::kNone;
  }
}

void MaintenanceState::RaiseUntil(Clock::time_point end) {
  if (!raisedUntil_ || *raisedUntil_ < end) raisedUntil_ = end;
}

bool MaintenanceState::Raised(Clock::time_point now) const {
  return raises_ > 0 || (raisedUntil_ && now < *raisedUntil_);
}

std::optional<Duration> MaintenanceState::Timeout(std::optional<Duration> normal,
                                                  Clock::time_point now) const {
  if (Raised(now)) return raisedTimeout_;
  return normal;
}

bool MaintenanceState::MarkedToMove(Clock::time_point now) const {
  return moving_ && now >= moveAt_;
}

std::optional<MaintenanceState::Clock::time_point> MaintenanceState::MoveDueAt() const {
  if (!moving_) return std::nullopt;
  return moveAt_;
}

bool MaintenanceState::Unusable(Clock::time_point now) const {
  return unreadable_ || (MarkedToMove(now) && !moveTo_);
}

std::optional<std::string> MaintenanceState::DueEndpoint(Clock::time_point now) const {
  if (!MarkedToMove(now)) return std::nullopt;
  return moveTo_;
}

}  // namespace moatline::redis
