#include "cmd/firewall/handler.h"

#include "platform/log/log.h"

namespace moatline::firewall {

BlockHandler::BlockHandler(std::shared_ptr<const internal::Application> app)
    : app_(std::move(app)) {}

asio::awaitable<void> BlockHandler::ServeHTTP(const http::Request& req, http::ResponseWriter& w) {
  std::string address(req.Header("X-Real-IP"));
  // The Application outlives every request; keep it referenced across the
  // wait all the same, the handler object being shared by all connections.
  auto app = app_;
  co_await app->Broadcast(std::string(fleet::kChannel), address);
  log::Process().Print("All firewalls was notified about blocking " + address + " ip address");
  w.WriteHeader(444);
}

}  // namespace moatline::firewall
