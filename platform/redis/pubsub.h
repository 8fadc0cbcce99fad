#pragma once

// A publish/subscribe subscription of a Redis client.
//
// The subscription keeps a connection of its own, outside the command pool:
// opened with one dial attempt and the connection handshake, then SUBSCRIBE
// naming every channel, written without waiting for the confirmation.
// Two activities run on the client's io_context for the subscription's life:
//
//  - receiving reads items without a time limit and puts messages into the
//    message stream (capacity 100). When the stream is full it waits for
//    room, reading nothing meanwhile, at most 60 s; then the message is
//    dropped with a line on the Redis client's logger. A failed receive is
//    retried at once after a success and every 100 ms after that, without a
//    log line, opening a new connection when there is none.
//  - the health check writes PING after 3 s without a sign of life
//    (confirmation, message or pong), opening a connection first if there
//    is none. An unanswered PING is no failure; a PING that cannot be
//    written replaces the connection.
//
// A connection that fails in any way but an error reply, answers READONLY,
// redirects to the address in use, or that the client marks unusable is
// replaced at once: closed without UNSUBSCRIBE and a new one subscribed to
// every channel. A move announced on it repoints the whole client to the
// new endpoint (Client::MoveTo); when the new endpoint cannot be dialled,
// the client falls back to its configured address and the next opening
// goes there. Delivery is at most once: what is published while there is
// no subscribed connection never arrives.
//
// Any end of receiving closes the message stream: a Close, a closed
// client, or an exception thrown while receiving, delivering, replacing or
// opening the connection, or in the health check. EndReason tells which.
//
// Thread safety: Start, Close, Receive and ReceiveBlocking may be called
// from any thread; Receive is awaited on any executor, ReceiveBlocking
// REQUIRES: not on the client's I/O thread. One consumer at a time.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/redis/client.h"
#include "platform/redis/pubsub_decision.h"

namespace moatline::redis {

struct SubscriptionOptions {
  // Messages that wait in the stream before receiving waits for room.
  size_t capacity = 100;
  // Longest wait for room in a full stream before the message is dropped.
  Duration fullWait{60000};
  // Silence before a health-check PING.
  Duration healthCheck{3000};
  // Pause before each retry of a failed receive after the first.
  Duration retryPause{100};
};

class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  static std::shared_ptr<Subscription> Create(std::shared_ptr<Client> client,
                                              std::vector<std::string> channels,
                                              SubscriptionOptions options = {});
  ~Subscription();

  // Opens the connection and starts receiving and the health check. A
  // failure to connect is not reported: receiving retries it.
  void Start();

  // The next message in arrival order; std::nullopt once the stream has
  // ended: at once after Close, and within one health-check interval after
  // the client is closed (or at its next failed receive, if sooner).
  asio::awaitable<std::optional<Message>> Receive();
  // A message already waiting in the stream, taken without waiting (and
  // without a turn of the event loop); std::nullopt when none waits or the
  // stream has ended (Receive tells which).
  std::optional<Message> TryReceive();
  std::optional<Message> ReceiveBlocking();

  // Ends the message stream at once (messages still waiting in it are
  // dropped), ends the health check and closes the connection without
  // UNSUBSCRIBE; an opening under way is abandoned when it completes.
  // Idempotent; any thread.
  void Close();

  // Why the message stream ended: "redis: subscription closed" (Close),
  // "redis: client is closed", or the text of an exception that ended
  // receiving or the health check ("receiving: ...", "health check: ...").
  // std::nullopt while the stream has not ended. Any thread.
  std::optional<Error> EndReason() const;

  // The number of PINGs written so far (health check).
  uint64_t PingsSent() const;

 private:
  struct State;
  explicit Subscription(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace moatline::redis
