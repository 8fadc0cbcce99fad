#pragma once

// What the subscription does after each read and each PING on its
// connection: the fate of the item read (delivered, a sign of life, or a
// failed receive) and of the connection (kept, replaced, or moved to an
// endpoint the server announced). Pure and thread-safe; the subscription
// (pubsub.cpp) only acts on the answer.

#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/resp/resp.h"

namespace moatline::redis {

struct Message {
  std::string channel;
  std::string pattern;  // empty unless delivered through a pattern
  std::string payload;
};

// What is known of the connection after the operation.
struct ConnFacts {
  bool broken = false;          // a write or read failed on it, or it was closed
  bool markedUnusable = false;  // the client marked it unusable
  std::optional<std::string> moveEndpoint;  // the server announced a move there
  std::string remote;                       // the server's address as connected
};

struct SubscriptionDecision {
  enum class Item {
    kDeliver,     // `message` goes into the message stream
    kSignOfLife,  // a confirmation or a pong: discarded, but the connection lives
    kFailed,      // a failed receive (error reply, unknown item or failed read)
  };
  enum class Conn {
    kStay,     // keep the connection
    kReplace,  // close it and open a new one to the same server
    kMove,     // close it, make `endpoint` the client's server address, open one there
  };
  Item item = Item::kFailed;
  Conn conn = Conn::kStay;
  Message message;
  std::string endpoint;
};

// After a read of the next item. Items come as RESP2 arrays or RESP3 push
// frames of the same shape; kinds are matched without regard to case:
//   ["subscribe"|"unsubscribe"|"psubscribe"|"punsubscribe"|"ssubscribe"|
//    "sunsubscribe", channel, count]                       -> sign of life
//   ["message"|"smessage", channel, payload]                -> deliver
//   ["pmessage", pattern, channel, payload]                 -> deliver
//   ["pong", payload], or any single string                 -> sign of life
//   an error reply, any other item, a failed read           -> failed
// The connection is replaced after a failed read, a READONLY error reply, a
// MOVED/ASK redirection to `facts.remote`, or when it is broken or marked
// unusable; it is moved when the server announced an endpoint.
SubscriptionDecision DecideAfterRead(const Result<resp::Value>& read, const ConnFacts& facts);

// After a health-check PING (`written` tells whether it could be written).
// The item is always kSignOfLife (a PING is no receive).
SubscriptionDecision DecideAfterPing(const Status& written, const ConnFacts& facts);

}  // namespace moatline::redis
