#include "platform/redis/push.h"

#include <array>
#include <utility>

namespace moatline::redis {

namespace {

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::array<std::pair<std::string_view, PushKind>, 18> kNames{{
    {"message", PushKind::kMessage},
    {"smessage", PushKind::kSMessage},
    {"pmessage", PushKind::kPMessage},
    {"subscribe", PushKind::kConfirmation},
    {"unsubscribe", PushKind::kConfirmation},
    {"psubscribe", PushKind::kConfirmation},
    {"punsubscribe", PushKind::kConfirmation},
    {"ssubscribe", PushKind::kConfirmation},
    {"sunsubscribe", PushKind::kConfirmation},
    {"pong", PushKind::kPong},
    {"MOVING", PushKind::kMoving},
    {"MIGRATING", PushKind::kMigrating},
    {"MIGRATED", PushKind::kMigrated},
    {"FAILING_OVER", PushKind::kFailingOver},
    {"FAILED_OVER", PushKind::kFailedOver},
    {"SMIGRATING", PushKind::kSMigrating},
    {"SMIGRATED", PushKind::kSMigrated},
    {"", PushKind::kOther},
}};

}  // namespace

PushKind PushKindOf(std::string_view name) {
  if (name.empty()) return PushKind::kOther;
  for (const auto& [n, kind] : kNames) {
    if (equalsFold(name, n)) return kind;
  }
  return PushKind::kOther;
}

PushKind ClassifyPush(const resp::Value& frame) {
  if (frame.elements.empty() || !frame.elements[0].IsString()) return PushKind::kOther;
  return PushKindOf(frame.elements[0].str);
}

PushFamily FamilyOf(PushKind kind) {
  switch (kind) {
    case PushKind::kMessage:
    case PushKind::kSMessage:
    case PushKind::kPMessage:
    case PushKind::kConfirmation:
    case PushKind::kPong:
      return PushFamily::kPubSub;
    case PushKind::kMoving:
    case PushKind::kMigrating:
    case PushKind::kMigrated:
    case PushKind::kFailingOver:
    case PushKind::kFailedOver:
    case PushKind::kSMigrating:
    case PushKind::kSMigrated:
      return PushFamily::kMaintenance;
    case PushKind::kOther:
      break;
  }
  return PushFamily::kOther;
}

PushRoute RoutePush(const resp::Value& frame, ReadMode mode) {
  switch (FamilyOf(ClassifyPush(frame))) {
    case PushFamily::kMaintenance:
      return PushRoute::kMaintenance;
    case PushFamily::kPubSub:
      return mode == ReadMode::kPush ? PushRoute::kReturn : PushRoute::kDrop;
    case PushFamily::kOther:
      break;
  }
  return PushRoute::kDrop;
}

}  // namespace moatline::redis
