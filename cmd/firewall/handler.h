#pragma once

// The block-request handler: the daemon's only entry on the process-wide
// request router, under the pattern "/".
//
// For every request that reaches it, whatever the method, host and path:
// takes the first X-Real-IP field (name in any case, value not split,
// missing gives the empty text), publishes it on the channel "blackhole"
// under the Application's context (a client that goes away does not cancel
// the publish), logs "All firewalls was notified about blocking <value> ip
// address" in every case and answers status 444 with no body. The answer
// leaves only after the handler returns, so after the publish attempt.
//
// Holds one reference to the Application and no other state; runs on many
// connection tasks at once.

#include <memory>

#include "internal/application.h"
#include "internal/fleet.h"
#include "platform/http/handler.h"

namespace moatline::firewall {

class BlockHandler : public http::Handler {
 public:
  explicit BlockHandler(std::shared_ptr<const internal::Application> app);
  asio::awaitable<void> ServeHTTP(const http::Request& req, http::ResponseWriter& w) override;

 private:
  std::shared_ptr<const internal::Application> app_;
};

}  // namespace moatline::firewall
