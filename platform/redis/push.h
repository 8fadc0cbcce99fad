#pragma once

// The kinds of push frames a Redis server sends, for every connection of the
// client: the command pool (which consumes them before replies), and the
// subscription (which delivers the publish/subscribe kinds). The name is the
// frame's first element, matched without regard to case. Pure and
// thread-safe.

#include <string_view>

#include "platform/resp/resp.h"

namespace moatline::redis {

enum class PushKind {
  // Publish/subscribe.
  kMessage,       // "message" channel payload
  kSMessage,      // "smessage" channel payload
  kPMessage,      // "pmessage" pattern channel payload
  kConfirmation,  // "subscribe", "unsubscribe", "psubscribe", "punsubscribe",
                  // "ssubscribe", "sunsubscribe": channel, count
  kPong,          // "pong" payload
  // Maintenance notifications.
  kMoving,       // "MOVING" sequence seconds [endpoint]
  kMigrating,    // "MIGRATING" ...
  kMigrated,     // "MIGRATED" ...
  kFailingOver,  // "FAILING_OVER" ...
  kFailedOver,   // "FAILED_OVER" ...
  kSMigrating,   // "SMIGRATING" ...
  kSMigrated,    // "SMIGRATED" ...
  kOther,        // anything else, or a frame without a text first element
};

enum class PushFamily { kPubSub, kMaintenance, kOther };

// The kind named by `name`, folding case.
PushKind PushKindOf(std::string_view name);
// The kind of `frame` (its first element's text); kOther for a frame that is
// empty or does not begin with a string.
PushKind ClassifyPush(const resp::Value& frame);
PushFamily FamilyOf(PushKind kind);

}  // namespace moatline::redis
