// A server that answers with what no server should: aggregates that never
// end, floods of tiny elements, replies cut off by a close; and failures
// thrown inside a command or a receive. Every command still ends within the
// retry policy's bounds, memory stays bounded, and no slot or task is lost.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "platform/redis/client.h"
#include "platform/redis/errors.h"
#include "platform/redis/pubsub.h"
#include "platform/resp/resp.h"
#include "tests/integration/pubsub_fixture.h"
#include "tests/integration/redis_test_util.h"
#include "tests/support/fake_redis.h"

namespace moatline::redis {
namespace {

using pubsubtest::Eventually;
using pubsubtest::IoThread;
using testsupport::FakeRedis;
using Args = FakeRedis::Args;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeRedis::StartTcp();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake = std::move(f.value());
  }

  Options options() {
    Options o = testing::FastOptions(fake->Address());
    o.maxAttempts = 3;
    o.readTimeout = 1s;
    return o;
  }

  Result<resp::Value> run(Client& c, std::vector<std::string> args) {
    auto r = io.Run(c.Do(Context::Background(), std::move(args)), 30s);
    if (!r) return Error("timed out in the test");
    return std::move(*r);
  }

  IoThread io;
  std::unique_ptr<FakeRedis> fake;
};

TEST_F(HostileTest, ReplyOpeningAHugeAggregateEndsTheCommand) {
  struct Case {
    const char* name;
    std::string reply;
    bool closeAfter;
    std::error_code code;  // of the final error
    int publishes;         // attempts that reached the server
  };
  const std::string ones = repeat(":1\r\n", 4096);
  const Case cases[] = {
      {"array cut off by a close", "*2147483647\r\n" + ones, true, make_error_code(Errc::kEof), 3},
      {"map cut off by a close", "%2147483647\r\n" + ones, true, make_error_code(Errc::kEof), 3},
      {"push frame cut off by a close", ">2147483647\r\n" + ones, true,
       make_error_code(Errc::kEof), 3},
      {"array that never ends", "*2147483647\r\n" + ones, false,
       make_error_code(Errc::kIoTimeout), 3},
      {"flood of nulls past the budget", "*4294967295\r\n" + repeat("_\r\n", 20000), false,
       make_error_code(resp::Errc::kTooLarge), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake->SetHandler([&c](size_t, const Args& cmd) {
      if (cmd[0] != "publish") return FakeRedis::Action::Default();
      auto a = FakeRedis::Action::Reply(c.reply);
      return c.closeAfter ? std::move(a).ThenClose() : a;
    });
    auto client = testing::NewClient(options(), io.io());
    const auto start = Clock::now();
    auto r = run(*client, {"publish", "blackhole", "203.0.113.7"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Code(), c.code) << r.error().Message();
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(fake->CommandCount() > 0, true);
    size_t publishes = 0;
    for (const auto& rc : fake->AllCommands()) publishes += rc.command[0] == "publish";
    EXPECT_EQ(publishes, static_cast<size_t>(c.publishes));
    client->Close();
  }
}

TEST_F(HostileTest, LargestBlockMessageStillPasses) {
  // A header value of about 1 MiB is the largest payload a block request
  // can publish; delivered back on the subscription, it must be read.
  const std::string payload(1 << 20, '7');
  auto client = testing::NewClient(options(), io.io());
  SubscriptionOptions so;
  auto sub = Subscription::Create(client, {"blackhole"}, so);
  sub->Start();
  ASSERT_TRUE(fake->WaitForCommands(5));
  ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"message", "blackhole", payload})));
  auto m = io.Run(sub->Receive(), 10s);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->payload, payload);
  sub->Close();
  client->Close();
}

TEST_F(HostileTest, FloodOnTheSubscriptionReplacesItsConnection) {
  auto client = testing::NewClient(options(), io.io());
  auto sub = Subscription::Create(client, {"blackhole"});
  sub->Start();
  ASSERT_TRUE(fake->WaitForCommands(5));
  // A push frame announcing 2^32 - 1 elements, then 6 MiB of nulls.
  ASSERT_TRUE(fake->Send(0, ">4294967295\r\n" + repeat("_\r\n", 2 << 20)));
  ASSERT_TRUE(fake->WaitForClosed(0, 10s)) << "the flooded connection is dropped";
  ASSERT_TRUE(Eventually([&] { return fake->ConnectionCount() >= 2; }, 10s));
  ASSERT_TRUE(Eventually([&] { return fake->Commands(1).size() >= 5; }, 10s));
  EXPECT_EQ(fake->Commands(1).back(), (Args{"subscribe", "blackhole"}));
  ASSERT_TRUE(fake->Send(1, FakeRedis::Push({"message", "blackhole", "192.0.2.1"})));
  auto m = io.Run(sub->Receive(), 10s);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->payload, "192.0.2.1");
  sub->Close();
  client->Close();
}

// A PUBLISH whose escaping exception is caught and named.
asio::awaitable<std::string> publishCatching(std::shared_ptr<Client> c) {
  std::string outcome;
  try {
    std::vector<std::string> args{"publish", "blackhole", "x"};
    auto r = co_await c->Do(Context::Background(), std::move(args));
    outcome = r.ok() ? std::string("reply") : r.error().Message();
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  co_return outcome;
}

TEST_F(HostileTest, ThrowsInsideCommandsLoseNoPoolSlot) {
  auto throws = std::make_shared<std::atomic<int>>(4);
  Options o = options();
  o.poolSize = 2;
  o.poolTimeout = 300ms;
  o.faultHook = [throws](std::string_view point) {
    if (point == "written" && throws->fetch_sub(1) > 0) throw std::bad_alloc();
  };
  auto client = testing::NewClient(o, io.io());
  for (int i = 0; i < 4; ++i) {
    auto outcome = io.Run(publishCatching(client), 10s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "std::bad_alloc");
  }
  // More throws than slots: had any leaked, the pool would now time out.
  auto r = run(*client, {"publish", "blackhole", "y"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(client->Stats().timeouts, 0u);
  client->Close();
}

TEST_F(HostileTest, ThrowWhileReceivingReplacesTheConnectionAndReceivingGoesOn) {
  auto throws = std::make_shared<std::atomic<int>>(1);
  Options o = options();
  o.faultHook = [throws](std::string_view point) {
    if (point == "received" && throws->fetch_sub(1) > 0) throw std::bad_alloc();
  };
  auto client = testing::NewClient(o, io.io());
  auto sub = Subscription::Create(client, {"blackhole"});
  sub->Start();
  // The SUBSCRIBE confirmation is the first item read: the throw.
  ASSERT_TRUE(Eventually([&] { return fake->ConnectionCount() >= 2; }, 10s));
  ASSERT_TRUE(Eventually([&] { return fake->Commands(1).size() >= 5; }, 10s));
  ASSERT_TRUE(fake->Send(1, FakeRedis::Push({"message", "blackhole", "192.0.2.2"})));
  auto m = io.Run(sub->Receive(), 10s);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->payload, "192.0.2.2");
  sub->Close();
  client->Close();
}

}  // namespace
}  // namespace moatline::redis
