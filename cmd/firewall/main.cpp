// The Moatline Firewall Manager daemon.
//
// Start-up, strictly in this order, on the main thread:
//  1. read MOATLINE_NEVER_BLOCK, then build the Application: the shared
//     Redis client, verified with one PING (a malformed MOATLINE_NEVER_BLOCK
//     or any failure of the client ends the process with the abort report,
//     status 2, before anything is dialled for the former);
//  2. open the kernel IP-set interface and the cache of this host's
//     interface addresses that guards the blocker (failure: a fatal line,
//     status 1);
//  3. start the subscriber task on the I/O thread: Subscribe on "blackhole"
//     with the address blocker, without waiting for the subscription;
//  4. log that the service runs;
//  5. register the block-request handler for "/" and serve HTTP on
//     127.0.0.1:1621 until serving fails (a fatal line, status 1).
// Before step 1 the soft open-files limit is raised to the hard limit and a
// reserve of descriptors is set aside for the Redis client (see
// platform/runtime/descriptors.h). Every network task runs on the one I/O
// thread, started before step 1; the main thread only waits. There is no
// orderly shutdown: signals end the process (see platform/runtime).

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <memory>
#include <string>

#include "cmd/firewall/blocker.h"
#include "cmd/firewall/handler.h"
#include "internal/application.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/redis/options.h"
#include "platform/runtime/descriptors.h"
#include "platform/runtime/io_thread.h"
#include "platform/runtime/runtime.h"

namespace {

constexpr char kListenAddress[] = "127.0.0.1:1621";
// Reserved descriptors beyond one per pooled connection.
constexpr int kRedisReserveExtra = 8;

// Serves until accepting fails for good; the failure's text.
asio::awaitable<std::string> serve(moatline::http::Router& router) {
  moatline::Status served = co_await moatline::http::ListenAndServe(kListenAddress, router);
  co_return served.ok() ? std::string("http: Server closed") : served.error().Message();
}

// The subscriber task: applies every block message, one at a time, for the
// life of the process. It alone uses the kernel IP-set handle. Its end, for
// whatever reason, ends the daemon (exit status 1) so that its supervisor
// starts it again: a daemon that no longer receives blocks must not look
// healthy.
asio::awaitable<void> subscribe(std::shared_ptr<const moatline::internal::Application> app) {
  std::string why;
  try {
    moatline::Error ended = co_await app->Subscribe(std::string(moatline::fleet::kChannel), moatline::firewall::blockAddressTask);
    why = ended.Message();
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  moatline::log::Process().Fatal("pubsub: subscription ended: " + why);
}

// What could still escape the subscriber task (nothing should).
const moatline::log::EscapedLogger subscriberEnded{&moatline::log::Process(),
                                                   "subscriber task ended by exception"};

}  // namespace

int main() {
  using namespace moatline;
  runtime::Init();
  // Every descriptor the hard limit allows, and a reserve of them that only
  // the Redis client draws on (each pooled connection, the subscription, the
  // dial probe, and a few for hand-offs and replacements), so that idle HTTP
  // connections can never keep Redis from dialling.
  runtime::RaiseOpenFilesLimit();
  runtime::RedisReserve().Resize(redis::DefaultPoolSize() + kRedisReserveExtra);
  runtime::StartIoThread();

  // The networks this host never blocks are settings: read with the others,
  // and a malformed value ends start-up as a malformed REDIS_DATABASE does.
  auto fixed = fleet::FixedProtectionsFromEnvironment();
  if (!fixed.ok()) runtime::Panic(fixed.error().Message(), "main");
  firewall::setHostProtection(
      std::make_unique<fleet::HostProtection>(std::move(fixed.value()), std::nullopt));

  // Every address the client's lookups find for Redis (REDIS_HOST, and any
  // endpoint a maintenance move points to) joins the protected networks:
  // a block of the server would cut every host off from later blocks.
  localdb::Settings redisSettings;
  redisSettings.onResolved = [](const std::vector<asio::ip::address>& addresses) {
    firewall::hostProtection()->NoteRedisAddresses(addresses, "Redis server");
  };
  std::shared_ptr<const internal::Application> app = internal::InitApplication(redisSettings);
  firewall::hostProtection()->NoteRedisEndpoint(app->client()->options().address);

  const std::string initError = "Moatline Firewall Manager initialization error: ";
  if (Status opened = firewall::openIpSetInterface(); !opened.ok()) {
    log::Process().Fatal(initError + opened.error().Message());
  }
  // Without its own addresses the host could block itself off.
  auto interfaces = netlink::AddressCache::Open();
  if (!interfaces.ok()) {
    log::Process().Fatal(initError + "interface addresses: " + interfaces.error().Message());
  }
  firewall::hostProtection()->AttachInterfaces(std::move(interfaces.value()));

  asio::co_spawn(runtime::IoContext(), subscribe(app), subscriberEnded);

  log::Process().Print("Moatline Firewall Manager is running\xE2\x80\xA6");

  http::Router& router = http::DefaultRouter();
  router.Handle("/", std::make_shared<firewall::BlockHandler>(app));
  auto served = asio::co_spawn(runtime::IoContext(), serve(router), asio::use_future);
  log::Process().Fatal(served.get());
}
