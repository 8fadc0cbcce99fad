// The Application against a real redis-server: Subscribe awaits its
// callback with every payload on the client's I/O thread, one at a time and
// in order; Broadcast publishes, logs a final failure and never reports it.

#include "internal/application.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>

#include "internal/localdb/redis.h"
#include "platform/runtime/io_thread.h"
#include "tests/integration/pubsub_fixture.h"
#include "tests/support/redis_server.h"

namespace moatline::pubsubtest {
namespace {

using internal::Application;
using testsupport::RedisServer;

const std::string kChannel = "blackhole";

std::unique_ptr<RedisServer> StartServer(RedisServer::Config config = {}) {
  auto s = RedisServer::Start(std::move(config));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
  return s.ok() ? std::move(s.value()) : nullptr;
}

redis::SubscriptionOptions Quick(redis::Duration healthCheck = 200ms,
                                 redis::Duration fullWait = 5s) {
  redis::SubscriptionOptions o;
  o.healthCheck = healthCheck;
  o.fullWait = fullWait;
  return o;
}

// Subscribe running as a task on an I/O thread: notes when it completed.
class SubscriberTask {
 public:
  SubscriberTask(asio::io_context& io, asio::awaitable<Error> task)
      : returned_(returnedPromise_.get_future().share()) {
    asio::co_spawn(io, record(std::move(task)), [this](std::exception_ptr e) {
      escaped_ = e != nullptr;
      returnedPromise_.set_value();
    });
  }
  // Aborts the test program rather than leave a task that refers to this.
  ~SubscriberTask() {
    if (!WaitReturned(30s)) {
      ADD_FAILURE() << "Subscribe did not complete";
      std::fprintf(stderr, "Subscribe did not complete; aborting\n");
      std::abort();
    }
  }
  SubscriberTask(const SubscriberTask&) = delete;
  SubscriberTask& operator=(const SubscriberTask&) = delete;

  bool Returned() const { return WaitReturned(0ms); }
  bool WaitReturned(std::chrono::milliseconds timeout) const {
    return returned_.wait_for(timeout) == std::future_status::ready;
  }
  // True when Subscribe ended by an exception. REQUIRES: returned.
  bool Escaped() const { return escaped_; }
  // Why the subscription ended, as Subscribe told. REQUIRES: returned.
  const std::string& Reason() const { return reason_; }

 private:
  asio::awaitable<void> record(asio::awaitable<Error> task) {
    Error why = co_await std::move(task);
    reason_ = why.Message();
  }

  std::promise<void> returnedPromise_;
  std::shared_future<void> returned_;
  bool escaped_ = false;
  std::string reason_;
};

// An Application on a client of the test's own I/O thread, with a task on
// that thread that awaits Subscribe until the client is closed. Its callback
// notes each payload when it begins (`entered`), awaits `hold` when one is
// set (a slow or stuck consumer that suspends), then notes it as received.
struct AppHarness {
  using Hold = std::function<asio::awaitable<void>(const std::string&)>;

  explicit AppHarness(redis::Options options, redis::SubscriptionOptions sub = Quick()) {
    client = NewClient(std::move(options), io.io());
    app = std::make_unique<Application>(Context::Background(), client, sub);
  }
  ~AppHarness() { Stop(); }
  // REQUIRES: `hold` set before.
  void Subscribe() {
    subscriber = std::make_unique<SubscriberTask>(
        io.io(), app->Subscribe(kChannel, [this](std::string payload) {
          return callback(std::move(payload));
        }));
  }
  // Broadcast, awaited on the client's I/O thread.
  bool Broadcast(std::string msg, std::string channel = kChannel) {
    return io.Run(app->Broadcast(std::move(channel), std::move(msg)), 60s);
  }
  void Stop() {
    if (client) client->Close();
    if (subscriber) {
      EXPECT_TRUE(subscriber->WaitReturned(10s)) << "Subscribe did not return";
      EXPECT_FALSE(subscriber->Escaped());
    }
    subscriber.reset();
  }
  // The most callbacks that were ever under way at once.
  int MaxInside() const { return maxInside; }

  LogCapture logs;
  IoThread io;
  std::shared_ptr<redis::Client> client;
  std::unique_ptr<Application> app;
  Received entered, received;
  Hold hold;
  std::unique_ptr<SubscriberTask> subscriber;

 private:
  asio::awaitable<void> callback(std::string payload) {
    int now = ++inside;
    if (now > maxInside) maxInside = now;
    entered.Add(payload);
    if (hold) co_await hold(payload);
    received.Add(std::move(payload));
    --inside;
  }
  std::atomic<int> inside{0}, maxInside{0};
};

// A hold that suspends the callback for `d` on the I/O thread.
AppHarness::Hold SuspendFor(std::chrono::milliseconds d) {
  return [d](const std::string&) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
}

TEST(ApplicationSubscribe, BroadcastReachesTheOwnCallbackByteForByteOnTheIoThread) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  AppHarness h(FastOptions(server->Address()));
  h.Subscribe();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));

  const std::vector<std::string> payloads = {
      "203.0.113.7",           "",         " ",
      " 203.0.113.8 ",         "a\r\nb",   "\n",
      std::string("x\0y", 3),  "\x80\xff", "2001:db8::/64",
      std::string(70000, 'z'),
  };
  for (const auto& p : payloads) ASSERT_TRUE(h.Broadcast(p));
  ASSERT_TRUE(h.received.WaitFor(payloads.size()));
  EXPECT_EQ(h.received.Payloads(), payloads);
  for (auto id : h.received.Threads()) EXPECT_EQ(id, h.io.ThreadId());
  EXPECT_EQ(h.MaxInside(), 1);
  h.Stop();
  EXPECT_TRUE(h.subscriber == nullptr);
  EXPECT_EQ(h.logs.All(), "");
}

TEST(ApplicationSubscribe, SuspendedCallbackGetsEveryMessageOneAtATimeInOrder) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  AppHarness h(FastOptions(server->Address()));
  h.hold = SuspendFor(2ms);
  h.Subscribe();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  constexpr int kCount = 90;  // fewer than the stream holds: nothing is dropped
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(Publish(*server, kChannel, std::to_string(i)), 1);
  ASSERT_TRUE(h.received.WaitFor(kCount));
  auto got = h.received.Payloads();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(h.MaxInside(), 1);
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(ApplicationSubscribe, StuckCallbackMakesFurtherMessagesWaitThenDropsThemWithALine) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  AppHarness h(FastOptions(server->Address()), Quick(200ms, 250ms));
  // The first message's callback stays suspended until the test cancels
  // this timer (or a minute has passed).
  asio::steady_timer unstick(h.io.io(), 60s);
  h.hold = [&unstick](const std::string& p) -> asio::awaitable<void> {
    if (p == "first") co_await unstick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  };
  h.Subscribe();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  ASSERT_TRUE(h.Broadcast("first"));
  ASSERT_TRUE(h.entered.WaitForEntered(1));
  // The stuck callback holds no thread: a broadcast still completes on the
  // I/O thread it shares with receiving.
  ASSERT_TRUE(h.Broadcast("w0"));
  for (int i = 1; i < 100; ++i) ASSERT_EQ(Publish(*server, kChannel, "w" + std::to_string(i)), 1);
  ASSERT_EQ(Publish(*server, kChannel, "dropped"), 1);
  ASSERT_TRUE(h.logs.WaitForRedis(1, 20s));
  std::this_thread::sleep_for(300ms);
  auto lines = h.logs.Redis();
  ASSERT_EQ(lines.size(), 1u) << h.logs.All();
  auto message = RedisMessage(lines[0]);
  ASSERT_TRUE(message.has_value()) << lines[0];
  EXPECT_TRUE(IsDropMessage(*message, "250ms")) << lines[0];
  EXPECT_EQ(h.received.Count(), 0u);
  asio::post(h.io.io(), [&unstick] { unstick.cancel(); });
  ASSERT_TRUE(h.received.WaitFor(101));
  ASSERT_EQ(Publish(*server, kChannel, "later"), 1);
  ASSERT_TRUE(h.received.WaitFor(102));
  auto got = h.received.Payloads();
  EXPECT_EQ(got.front(), "first");
  EXPECT_EQ(got[1], "w0");
  EXPECT_EQ(got[100], "w99");
  EXPECT_EQ(got.back(), "later");
  EXPECT_EQ(std::count(got.begin(), got.end(), "dropped"), 0);
  EXPECT_EQ(h.MaxInside(), 1);
  h.Stop();
  EXPECT_TRUE(h.logs.Process().empty());
}

TEST(ApplicationSubscribe, ServerNotYetListeningNeitherFailsNorLogs) {
  RedisServer::Config config;
  config.port = testsupport::FreeTcpPort();
  AppHarness h(FastOptions("127.0.0.1:" + std::to_string(config.port)));
  h.Subscribe();
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(h.subscriber->Returned());
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  ASSERT_TRUE(h.Broadcast("198.51.100.4"));
  ASSERT_TRUE(h.received.WaitFor(1));
  EXPECT_EQ(h.received.Payloads(), std::vector<std::string>{"198.51.100.4"});
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(ApplicationSubscribe, RestartIsSurvivedWithoutALine) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  AppHarness h(FastOptions(server->Address()));
  h.Subscribe();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
    ASSERT_TRUE(h.Broadcast("r" + std::to_string(round)));
    ASSERT_TRUE(h.received.WaitFor(round + 1));
    ASSERT_TRUE(server->Restart().ok());
  }
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  EXPECT_FALSE(h.subscriber->Returned());
  EXPECT_EQ(h.received.Payloads(), (std::vector<std::string>{"r0", "r1", "r2"}));
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(ApplicationSubscribe, ClosingTheClientMakesSubscribeReturn) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  AppHarness h(FastOptions(server->Address()));
  h.Subscribe();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  h.client->Close();
  ASSERT_TRUE(h.subscriber->WaitReturned(5s));
  EXPECT_EQ(h.subscriber->Reason(), "redis: client is closed");
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 0));
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(ApplicationSubscribe, AFaultAnywhereInReceivingEndsSubscribeWithItsReason) {
  // Whatever throws while receiving (delivering a message, replacing the
  // connection, opening one) ends the message stream, so Subscribe returns
  // and the daemon can end instead of holding a dead subscription.
  auto server = StartServer();
  ASSERT_TRUE(server);
  struct Case {
    const char* point;
    // What makes receiving pass that point, once subscribed (nothing for
    // the first opening).
    std::function<void(AppHarness&)> provoke;
  } cases[] = {
      {"open", nullptr},
      {"deliver", [](AppHarness& h) { h.Broadcast("192.0.2.9"); }},
      {"replace",
       [](AppHarness& h) {
         h.io.Run(h.client->Do(Context::Background(), {"client", "kill", "type", "pubsub"}), 10s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    auto armed = std::make_shared<std::atomic<bool>>(c.provoke == nullptr);
    redis::Options o = FastOptions(server->Address());
    o.faultHook = [armed, point = std::string(c.point)](std::string_view at) {
      if (*armed && at == point) throw std::runtime_error("injected at " + point);
    };
    AppHarness h(o);
    h.Subscribe();
    if (c.provoke) {
      ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
      *armed = true;
      c.provoke(h);
    }
    ASSERT_TRUE(h.subscriber->WaitReturned(5s)) << "Subscribe still waits";
    EXPECT_FALSE(h.subscriber->Escaped());
    EXPECT_EQ(h.subscriber->Reason(), std::string("receiving: injected at ") + c.point);
    EXPECT_TRUE(h.received.Payloads().empty());
    ASSERT_TRUE(WaitNumSub(*server, kChannel, 0)) << "the connection is closed";
    h.Stop();
  }
}

// ---------------------------------------------------------------------------
// Broadcast.

TEST(ApplicationBroadcast, WithoutSubscriberLogsNothing) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  AppHarness h(FastOptions(server->Address()));
  ASSERT_TRUE(h.Broadcast("203.0.113.50"));
  ASSERT_TRUE(h.Broadcast(""));
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(ApplicationBroadcast, ReachesEverySubscriberOnTheWireAsPublish) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  AppHarness h(FastOptions(server->Address()));
  // A plain subscriber of the server's own: redis-cli would do the same.
  IoThread otherIo;
  auto other = NewClient(FastOptions(server->Address()), otherIo.io());
  auto sub = redis::Subscription::Create(other, {kChannel}, Quick());
  sub->Start();
  Received otherReceived;
  auto drain = Drain(sub, otherReceived);
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  ASSERT_TRUE(h.Broadcast("192.0.2.33"));
  ASSERT_TRUE(otherReceived.WaitFor(1));
  EXPECT_EQ(otherReceived.Payloads(), std::vector<std::string>{"192.0.2.33"});
  // PUBLISH went out on a pooled connection of the Application's client.
  auto stats = server->Command({"info", "commandstats"});
  ASSERT_TRUE(stats.ok());
  EXPECT_NE(stats->str.find("cmdstat_publish:calls=1,"), std::string::npos) << stats->str;
  EXPECT_EQ(h.client->Stats().misses, 1u);
  sub->Close();
  drain.reset();
  other->Close();
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(ApplicationBroadcast, ManyAtOnceAllArrive) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  redis::Options o = FastOptions(server->Address());
  o.poolSize = 4;  // most broadcasts wait for a slot
  AppHarness h(o);
  h.Subscribe();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  constexpr int kCount = 300;
  // All started at once on the I/O thread; each waits for a pool slot.
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kCount; ++i) {
    asio::co_spawn(h.io.io(), h.app->Broadcast(kChannel, "b" + std::to_string(i)),
                   [finished](std::exception_ptr) { ++*finished; });
  }
  ASSERT_TRUE(Eventually([&] { return *finished == kCount; }, 60s));
  ASSERT_TRUE(h.received.WaitFor(kCount, 30s));
  auto got = h.received.Payloads();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i) want.push_back("b" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_LE(h.client->Stats().totalConns, 4u);
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(ApplicationBroadcast, UnreachableServerIsLoggedOnceAfterTheRetries) {
  uint16_t port = testsupport::FreeTcpPort();
  redis::Options o = FastOptions("127.0.0.1:" + std::to_string(port));
  o.maxAttempts = 3;
  AppHarness h(o);
  ASSERT_TRUE(h.Broadcast("203.0.113.77"));
  auto lines = h.logs.Process();
  ASSERT_EQ(lines.size(), 1u) << h.logs.All();
  EXPECT_EQ(ProcessMessage(lines[0]), "Unable to publish message: dial tcp 127.0.0.1:" +
                                          std::to_string(port) + ": connect: connection refused")
      << lines[0];
  // Each of the three attempts dialled once and said so on the client's logger.
  EXPECT_EQ(h.logs.Redis().size(), 3u) << h.logs.All();
  EXPECT_EQ(h.client->Stats().retries, 2u);
  h.Stop();
}

TEST(ApplicationBroadcast, RefusedPublishIsLoggedWithTheServerText) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  auto acl = server->Command(
      {"acl", "setuser", "mute", "on", ">pw", "~*", "allchannels", "+@all", "-publish"});
  ASSERT_TRUE(acl.ok() && !acl->IsError());
  redis::Options o = FastOptions(server->Address());
  o.user = "mute";
  o.password = "pw";
  AppHarness h(o);
  ASSERT_TRUE(h.Broadcast("203.0.113.78"));
  auto lines = h.logs.Process();
  ASSERT_EQ(lines.size(), 1u) << h.logs.All();
  EXPECT_EQ(ProcessMessage(lines[0]),
            "Unable to publish message: NOPERM this user has no permissions to run the 'publish' "
            "command");
  EXPECT_EQ(h.client->Stats().retries, 0u) << "a permission error is not retried";
  h.Stop();
}

// ---------------------------------------------------------------------------
// The rest of the object.

TEST(ApplicationObject, UnsupportedOperationsSaySo) {
  IoThread io;
  auto client = NewClient(FastOptions("127.0.0.1:1"), io.io());
  Application app(Context::Background(), client);
  Status del = app.DelDatabaseValue("203.0.113.7");
  ASSERT_FALSE(del.ok());
  EXPECT_NE(del.error().Message().find("not supported"), std::string::npos);
  Status reg = app.SelfRegisterClusterMember();
  ASSERT_FALSE(reg.ok());
  EXPECT_NE(reg.error().Message().find("not supported"), std::string::npos);
  EXPECT_EQ(app.client(), client);
  EXPECT_FALSE(app.context().Done());
  EXPECT_FALSE(app.context().Deadline().has_value());
  client->Close();
}

TEST(ApplicationObject, InitApplicationUsesTheSharedClientOfTheEnvironment) {
  // The shared client is made once per process (and this test closes it).
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the shared client exists already in this process";
  ran = true;
  auto server = StartServer();
  ASSERT_TRUE(server);
  ::setenv("REDIS_HOST", server->Address().c_str(), 1);
  for (const char* v : {"REDIS_SSL", "REDIS_DATABASE", "REDIS_USER", "REDIS_PASSWORD"}) {
    ::unsetenv(v);
  }
  runtime::StartIoThread();
  LogCapture logs;
  std::shared_ptr<const Application> app = internal::InitApplication();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->client(), localdb::DBWithContext(Context::Background()));
  EXPECT_EQ(app->client()->options().address, server->Address());
  EXPECT_FALSE(app->context().Done());
  EXPECT_FALSE(app->context().Deadline().has_value());

  Received received;
  std::atomic<bool> onIoThread{true};
  {
    SubscriberTask subscriber(runtime::IoContext(),
                              app->Subscribe(kChannel, [&](std::string p) -> asio::awaitable<void> {
                                if (!runtime::OnIoThread()) onIoThread = false;
                                received.Add(std::move(p));
                                co_return;
                              }));
    ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
    auto done = asio::co_spawn(runtime::IoContext(), app->Broadcast(kChannel, "10.1.2.3"),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Payloads(), std::vector<std::string>{"10.1.2.3"});
    EXPECT_TRUE(onIoThread);
    // The daemon never closes its client; the test does, to end Subscribe.
    app->client()->Close();
    EXPECT_TRUE(subscriber.WaitReturned(10s));
  }
  EXPECT_EQ(logs.All(), "");
}

}  // namespace
}  // namespace moatline::pubsubtest
