#include "platform/runtime/lookup.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace moatline::runtime {
namespace {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

struct Outcome {
  std::error_code ec;
  Endpoints endpoints;
};

// Runs one lookup to its end (at most 10 s) as a dial does: on a context
// that its own thread runs, waiting on a timer that the outcome cancels. That
// thread sleeps in the reactor meanwhile, and the outcome has to wake it.
std::optional<Outcome> lookUp(const std::string& host, const std::string& service) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::steady_timer timer(io, std::chrono::seconds(30));
  std::optional<Outcome> got;
  std::promise<std::optional<Outcome>> promise;
  std::future<std::optional<Outcome>> outcome = promise.get_future();
  asio::post(io, [&] {
    LookUpTcp(io, host, service, [&](std::error_code ec, Endpoints found) {
      got = Outcome{ec, std::move(found)};
      timer.cancel();
    });
    timer.async_wait([&](std::error_code) { promise.set_value(got); });
  });
  std::thread runner([&io] { io.run(); });
  std::optional<Outcome> out;
  if (outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready) out = outcome.get();
  guard.reset();
  io.stop();
  runner.join();
  return out;
}

TEST(LookUpTcp, GivesWhatAsiosResolverGives) {
  struct Case {
    std::string name, host, service;
  } cases[] = {
      {"name from the hosts file", "localhost", "6379"},
      {"IPv4 literal", "127.0.0.1", "80"},
      {"IPv6 literal", "::1", "6380"},
      {"service by name", "127.0.0.1", "http"},
      {"unknown service", "127.0.0.1", "no-such-service-here"},
      {"no host", "", "6379"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code wantEc;
    auto want = resolver.resolve(c.host, c.service, wantEc);
    Endpoints wantEndpoints;
    for (const auto& e : want) wantEndpoints.push_back(e.endpoint());

    auto got = lookUp(c.host, c.service);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ec, wantEc) << got->ec.message();
    EXPECT_EQ(got->endpoints, wantEndpoints);
  }
}

TEST(LookUpTcp, LooksUpWhileTheProcessHasNoFreeDescriptor) {
  // No descriptor left below a small limit, as when idle connections have
  // taken them all.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  asio::io_context io;
  std::optional<Outcome> out;
  auto done = [&out](std::error_code ec, Endpoints found) { out = Outcome{ec, std::move(found)}; };
  // One lookup first: the sanitizers check a type with a pipe of their own
  // the first time they meet it, which needs a free descriptor.
  LookUpTcp(io, "127.0.0.1", "1", done);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(out.has_value());
  out.reset();
  io.restart();

  std::vector<int> taken;
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  int openErrno = errno;
  // (No gtest message is built while nothing is free, for the same reason.)
  LookUpTcp(io, "localhost", "6379", done);
  io.run_for(std::chrono::seconds(10));
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(openErrno, EMFILE);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->ec) << out->ec.message();
  ASSERT_FALSE(out->endpoints.empty());
  EXPECT_TRUE(out->endpoints[0].address().is_loopback());
  EXPECT_EQ(out->endpoints[0].port(), 6379);
}

TEST(LookUpTcp, ACallbackDiesWithItsContextAndNeverRuns) {
  auto io = std::make_unique<asio::io_context>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool ran = false;
  LookUpTcp(*io, "localhost", "6379",
            [alive = std::move(alive), &ran](std::error_code, Endpoints) { ran = true; });
  EXPECT_FALSE(watch.expired());
  io.reset();
  EXPECT_TRUE(watch.expired());
  // The lookup thread ends on its own and must not touch the context (the
  // sanitizers would report it).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace moatline::runtime
