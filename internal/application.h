#pragma once

// The cluster-messaging object: the daemon's way of talking to the other
// hosts of its group over one Redis publish/subscribe channel.
//
// Created once at start-up by InitApplication and never changed afterwards,
// so every task and thread reads it without a lock; the Redis client inside it is
// shared with the rest of the process and safe for concurrent use.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "internal/localdb/redis.h"
#include "platform/redis/client.h"
#include "platform/redis/pubsub.h"

namespace moatline::internal {

class Application {
 public:
  // `subscription` holds the fixed settings of the subscriptions Subscribe
  // opens (a stream of 100, 60 s wait for room, 3 s health check); tests
  // shorten them, the daemon keeps the defaults.
  Application(Context ctx, std::shared_ptr<redis::Client> rdb,
              redis::SubscriptionOptions subscription = {});

  // What Subscribe hands each payload to: a coroutine, awaited to its end
  // before the next message is taken. While it is suspended the I/O thread
  // serves everything else, and receiving goes on filling the message stream.
  using Callback = std::function<asio::awaitable<void>(std::string)>;

  // Subscribes to `channel` and awaits `callback` with the payload of every
  // message received on it, one call at a time, in order of arrival, on the
  // client's I/O thread. Completes only when the subscription's message
  // stream has ended, with the reason (the subscription or the client was
  // closed, or receiving failed for good: see Subscription::EndReason);
  // the daemon treats any end as fatal. Connection failures are retried
  // inside without a word; delivery is at most once. An exception of
  // `callback` ends the subscription and leaves by the awaitable.
  asio::awaitable<Error> Subscribe(std::string channel, Callback callback) const;

  // Publishes `msg` on `channel` under the client's retry policy. A final
  // failure is logged ("Unable to publish message: ...") and not reported:
  // the caller cannot tell whether the message went out. Any number of
  // coroutines may call it at once.
  asio::awaitable<void> Broadcast(std::string channel, std::string msg) const;

  // Declared for callers this daemon does not have; neither is supported
  // and both say so instead of pretending to succeed.
  Status DelDatabaseValue(const std::string& key) const;
  Status SelfRegisterClusterMember() const;

  const Context& context() const { return ctx; }
  const std::shared_ptr<redis::Client>& client() const { return rdb; }

 private:
  Context ctx;                                     // background: never cancelled, no deadline
  std::shared_ptr<redis::Client> rdb;              // shared, never closed here
  redis::SubscriptionOptions subscriptionOptions;  // of each Subscribe
};

// The one Application of the process: the background context and the shared
// Redis client of DBWithContext, created with `settings`. Does not return
// when the client cannot be created or verified: the process ends with the
// abort report.
std::shared_ptr<const Application> InitApplication(const localdb::Settings& settings = {});

}  // namespace moatline::internal
