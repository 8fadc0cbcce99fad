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

// What a read hands back besides replies (see Connection::Read).
enum class ReadMode {
  // Replies only: every push frame is consumed before the reply (the
  // maintenance notifications act on the connection, others are dropped).
  kReply,
  // Replies and the publish/subscribe push frames ("message", "pmessage",
  // "smessage", the (un)subscribe confirmations, "pong"); maintenance
  // notifications still act on the connection and are not returned, other
  // push frames are dropped. Under RESP2 the server sends no push frames:
  // its publish/subscribe items are plain arrays, returned as replies.
  kPush,
};

// Where a push frame goes on a connection read in `mode`: the one rule for
// every read of the client, the reads that wait for a reply and those that
// only empty what is buffered alike.
enum class PushRoute {
  kMaintenance,  // acts on the connection's maintenance state
  kReturn,       // handed to the reader as an item
  kDrop,         // consumed without effect
};
PushRoute RoutePush(const resp::Value& frame, ReadMode mode);

// The kind named by `name`, folding case.
PushKind PushKindOf(std::string_view name);
// The kind of `frame` (its first element's text); kOther for a frame that is
// empty or does not begin with a string.
PushKind ClassifyPush(const resp::Value& frame);
PushFamily FamilyOf(PushKind kind);

}  // namespace moatline::redis
