#include "internal/application.h"

#include "internal/localdb/redis.h"
#include "platform/log/log.h"
#include "platform/redis/pubsub.h"

namespace moatline::internal {

Application::Application(Context context, std::shared_ptr<redis::Client> client,
                         redis::SubscriptionOptions subscription)
    : ctx(std::move(context)), rdb(std::move(client)), subscriptionOptions(subscription) {}

void Application::Subscribe(const std::string& channel,
                            const std::function<void(std::string)>& callback) const {
  auto subscription = redis::Subscription::Create(rdb, {channel}, subscriptionOptions);
  subscription->Start();
  while (auto message = subscription->ReceiveBlocking()) callback(std::move(message->payload));
  subscription->Close();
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

std::shared_ptr<const Application> InitApplication() {
  Context background = Context::Background();
  return std::make_shared<const Application>(background, localdb::DBWithContext(background));
}

}  // namespace moatline::internal
