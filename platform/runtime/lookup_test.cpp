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
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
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
  // One lookup of a name first (a literal takes no lookup thread): the
  // sanitizers check a type with a pipe of their own the first time they
  // meet it, the lookup thread's included, which needs a free descriptor.
  LookUpTcp(io, "localhost", "1", done);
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

// A resolver for tests: names listed in `hang` wait until Open(); every
// other name answers at once with 192.0.2.1. Counts the lookups per name.
class ScriptedResolver {
 public:
  explicit ScriptedResolver(std::set<std::string> hang) : hang_(std::move(hang)) {}

  Resolve Fn() {
    return [this](const std::string& host, const std::string& service) {
      std::unique_lock lock(mu_);
      ++calls_[host];
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_ || !hang_.count(host); });
      asio::ip::tcp::endpoint e(asio::ip::make_address("192.0.2.1"),
                                static_cast<uint16_t>(std::stoi(service)));
      return LookupOutcome{{}, {e}};
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int Calls(const std::string& host) {
    std::lock_guard lock(mu_);
    return calls_[host];
  }
  bool WaitForCall(const std::string& host) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_[host] > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> hang_;
  std::map<std::string, int> calls_;
  bool open_ = false;
};

// Runs `io` until `n` outcomes have arrived or 5 s have passed.
void runUntil(asio::io_context& io, const std::vector<Outcome>& got, size_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
}

// Opens the gate and waits until no lookup thread runs, so that none
// outlives the test.
void drain(ScriptedResolver& r, NameLookups& lookups) {
  r.Open();
  for (int i = 0; i < 500 && lookups.Running() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lookups.Running(), 0u);
}

TEST(NameLookups, EqualNamesShareOneLookup) {
  ScriptedResolver r({"shared.test"});
  NameLookups lookups(r.Fn());
  asio::io_context io;
  std::vector<Outcome> got;
  for (int i = 0; i < 5; ++i) {
    lookups.Start(io, "shared.test", "6379",
                  [&got](std::error_code ec, Endpoints e) { got.push_back({ec, e}); });
  }
  ASSERT_TRUE(r.WaitForCall("shared.test"));
  r.Open();
  runUntil(io, got, 5);
  ASSERT_EQ(got.size(), 5u);
  for (const auto& o : got) {
    EXPECT_FALSE(o.ec);
    ASSERT_EQ(o.endpoints.size(), 1u);
    EXPECT_EQ(o.endpoints[0].port(), 6379);
  }
  EXPECT_EQ(r.Calls("shared.test"), 1);
  drain(r, lookups);
}

TEST(NameLookups, AHungNameDoesNotHoldUpAnother) {
  ScriptedResolver r({"hung.test"});
  NameLookups lookups(r.Fn());
  asio::io_context io;
  std::vector<Outcome> hung, other;
  lookups.Start(io, "hung.test", "6379",
                [&hung](std::error_code ec, Endpoints e) { hung.push_back({ec, e}); });
  ASSERT_TRUE(r.WaitForCall("hung.test"));
  lookups.Start(io, "redis.test", "6379",
                [&other](std::error_code ec, Endpoints e) { other.push_back({ec, e}); });
  runUntil(io, other, 1);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_FALSE(other[0].ec);
  EXPECT_TRUE(hung.empty());
  drain(r, lookups);
  runUntil(io, hung, 1);
  EXPECT_EQ(hung.size(), 1u);
}

TEST(NameLookups, AbandonedLookupIsDroppedBeforeItRuns) {
  ScriptedResolver r({"hung.test"});
  NameLookups lookups(r.Fn(), NameLookups::Limits{64, 1});  // one lookup at a time
  asio::io_context io;
  std::vector<Outcome> got;
  auto record = [&got](std::error_code ec, Endpoints e) { got.push_back({ec, e}); };
  lookups.Start(io, "hung.test", "1", record);
  ASSERT_TRUE(r.WaitForCall("hung.test"));
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  uint64_t gaveUp = lookups.Start(io, "gone.test", "1",
                                  [alive = std::move(alive)](std::error_code, Endpoints) {});
  uint64_t kept = lookups.Start(io, "kept.test", "1", record);
  (void)kept;
  lookups.Abandon(io, gaveUp);
  EXPECT_TRUE(watch.expired()) << "the abandoned callback is destroyed at once";
  drain(r, lookups);
  runUntil(io, got, 2);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(r.Calls("gone.test"), 0);
  EXPECT_EQ(r.Calls("kept.test"), 1);
}

TEST(NameLookups, NamesBeyondTheBoundFailAtOnce) {
  ScriptedResolver r({"a.test", "b.test"});
  NameLookups lookups(r.Fn(), NameLookups::Limits{2, 1});
  asio::io_context io;
  std::vector<Outcome> got;
  auto record = [&got](std::error_code ec, Endpoints e) { got.push_back({ec, e}); };
  lookups.Start(io, "a.test", "1", record);
  lookups.Start(io, "b.test", "1", record);
  lookups.Start(io, "b.test", "1", record);  // shares: no new name
  lookups.Start(io, "c.test", "1", record);  // a third name: refused
  runUntil(io, got, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ec, asio::error::try_again);
  drain(r, lookups);
  runUntil(io, got, 4);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(r.Calls("c.test"), 0);
}

}  // namespace
}  // namespace moatline::runtime
