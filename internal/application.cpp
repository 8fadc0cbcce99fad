#include "internal/application.h"

#include <optional>

#include "internal/localdb/redis.h"
#include "platform/log/log.h"
#include "platform/redis/pubsub.h"

namespace moatline::internal {

Application::Application(Context context, std::shared_ptr<redis::Client> client,
                         redis::SubscriptionOptions subscription)
    : ctx(std::move(context)), rdb(std::move(client)), subscriptionOptions(subscription) {}

asio::awaitable<Error> Application::Subscribe(std::string channel, Callback callback) const {
  auto subscription = redis::Subscription::Create(rdb, {std::move(channel)}, subscriptionOptions);
  subscription->Start();
  // (No co_await inside a condition: GCC 12 destroys its temporaries too
  // early.) A callback that throws leaves the subscription to its
  // destructor, which closes it.
  for (;;) {
    // A message already waiting is taken at once; only an empty stream
    // costs a turn of the event loop.
    std::optional<redis::Message> message = subscription->TryReceive();
    if (!message) message = co_await subscription->Receive();
    if (!message) break;
    co_await callback(std::move(message->payload));
  }
  subscription->Close();
  co_return subscription->EndReason().value_or(Error("redis: subscription closed"));
}

asio::awaitable<void> Application::Broadcast(std::string channel, std::string msg) const {
  std::vector<std::string> command;
  command.reserve(3);
  command.emplace_back("publish");
  command.push_back(std::move(channel));
  command.push_back(std::move(msg));
  auto published = co_await rdb->Do(ctx, std::move(command));
  if (!published.ok()) {
    log::Process().Print("Unable to publish message: " + published.error().Message());
  }
}

Status Application::DelDatabaseValue(const std::string&) const {
  return Error("DelDatabaseValue is not supported by this daemon");
}

Status Application::SelfRegisterClusterMember() const {
  return Error("SelfRegisterClusterMember is not supported by this daemon");
}

std::shared_ptr<const Application> InitApplication(const localdb::Settings& settings) {
  Context background = Context::Background();
  return std::make_shared<const Application>(background,
                                             localdb::DBWithContext(background, settings));
}

}  // namespace moatline::internal
