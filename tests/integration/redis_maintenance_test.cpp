// Maintenance notifications against the fake peer, which takes the opt-in
// and sends the frames at chosen moments: time-out raises before a reply,
// moves of idle and busy pooled connections (hand-offs) and of the
// subscription connection, unreadable announcements, and a server that
// refuses the opt-in. Durations come from the options so each case runs in
// about a second.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "platform/redis/errors.h"
#include "platform/redis/pubsub.h"
#include "platform/runtime/descriptors.h"
#include "tests/integration/pubsub_fixture.h"
#include "tests/integration/redis_test_util.h"
#include "tests/support/fake_redis.h"
#include "tests/support/redis_server.h"
#include "tests/support/tls_front.h"

namespace moatline::redis {
namespace {

using pubsubtest::Eventually;
using pubsubtest::IoThread;
using pubsubtest::LogCapture;
using testsupport::FakeRedis;
using Args = FakeRedis::Args;
using namespace std::chrono_literals;

std::unique_ptr<FakeRedis> startFake() {
  auto f = FakeRedis::StartTcp();
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().Message());
  return f.ok() ? std::move(f.value()) : nullptr;
}

// An address where nothing listens: connections to it are refused.
std::string deadAddress() {
  auto gone = startFake();
  return gone ? gone->Address() : std::string();
}

// The lines of a hand-off that spends every one of its 3 tries.
std::vector<std::string> handoffTries(const std::string& to, const std::string& was) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 3; ++i) {
    lines.push_back("conn[1] Retry " + std::to_string(i) + ": Performing handoff to " + to +
                    "(was " + was + ")");
  }
  return lines;
}

Options quick(const std::string& address) {
  Options o = testing::FastOptions(address);
  o.readTimeout = 300ms;
  o.writeTimeout = 300ms;
  o.maintenanceTimeout = 1500ms;
  o.handoffRaise = 1s;
  o.handoffPause = 10ms;
  o.idlePushCheck = 50ms;
  o.maxAttempts = 2;
  return o;
}

// The commands named `name` that `fake` received, over all connections.
size_t countOf(const FakeRedis& fake, const std::string& name) {
  size_t n = 0;
  for (const auto& r : fake.AllCommands()) n += r.command[0] == name;
  return n;
}

// Redis log lines holding `text`, the prefix and position stripped: what
// follows "<file>:<line>: ".
std::vector<std::string> messages(const LogCapture& log) {
  std::vector<std::string> out;
  for (std::string line : log.Redis()) {
    size_t at = line.find(".cpp:");
    if (at != std::string::npos) at = line.find(": ", at);
    if (at != std::string::npos) line = line.substr(at + 2);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = startFake();
    b = startFake();
    ASSERT_TRUE(a && b);
  }

  Result<resp::Value> publish(Client& c, const std::string& payload) {
    auto r = io.Run(c.Do(Context::Background(), {"publish", "blackhole", payload}), 20s);
    if (!r) return Error("timed out in the test");
    return std::move(*r);
  }

  LogCapture log;
  IoThread io;
  std::unique_ptr<FakeRedis> a, b;
};

TEST_F(MaintenanceTest, RaisedTimeOutCoversAReplyThatComesLate) {
  // MIGRATING arrives before a reply that takes longer than the normal read
  // time-out: the raised one holds, so the command succeeds on its
  // connection. After MIGRATED the normal time-out is back.
  auto publishes = std::make_shared<std::atomic<int>>(0);
  a->SetHandler([publishes](size_t, const Args& cmd) {
    if (cmd[0] != "publish") return FakeRedis::Action::Default();
    int n = ++*publishes;
    if (n == 1) {
      return FakeRedis::Action::Silent().Before(FakeRedis::Push({"MIGRATING", "1", "15", "1"}));
    }
    if (n == 2) {
      return FakeRedis::Action::Silent().Before(FakeRedis::Push({"MIGRATED", "2", "1"}));
    }
    return FakeRedis::Action::Default();
  });
  auto client = testing::NewClient(quick(a->Address()), io.io());
  std::thread late([&] {
    ASSERT_TRUE(Eventually([&] { return publishes->load() == 1; }));
    std::this_thread::sleep_for(700ms);  // past 300 ms, within 1.5 s
    a->Send(0, ":1\r\n");
  });
  auto r = publish(*client, "x");
  late.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(a->ConnectionCount(), 1u);

  // The second reply never comes: 300 ms again, then another connection.
  r = publish(*client, "y");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(publishes->load(), 3);
  EXPECT_EQ(a->ConnectionCount(), 2u);
}

TEST_F(MaintenanceTest, WithoutTheOptInFramesAreDroppedSilently) {
  auto publishes = std::make_shared<std::atomic<int>>(0);
  a->SetHandler([publishes](size_t, const Args& cmd) {
    if (cmd[0] == "client" && cmd.size() > 1 && cmd[1] == "maint_notifications") {
      return FakeRedis::Action::Error("ERR unknown subcommand 'maint_notifications'");
    }
    if (cmd[0] == "publish" && ++*publishes == 1) {
      return FakeRedis::Action::Silent().Before(FakeRedis::Push({"MIGRATING", "1", "15", "1"}));
    }
    return FakeRedis::Action::Default();
  });
  auto client = testing::NewClient(quick(a->Address()), io.io());
  auto r = publish(*client, "x");  // the raise does not apply: retried elsewhere
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(a->ConnectionCount(), 2u);
  // A move announced to an idle connection changes nothing either.
  ASSERT_TRUE(a->Send(1, FakeRedis::Push({"MOVING", "3", "1", b->Address()})));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(publish(*client, "y").ok());
  EXPECT_EQ(countOf(*b, "publish"), 0u);
  EXPECT_EQ(a->ConnectionCount(), 2u);
  EXPECT_TRUE(messages(log).empty()) << log.All();
}

TEST_F(MaintenanceTest, IdleConnectionMovesAtOnceAndTheNextCommandGoesThere) {
  auto client = testing::NewClient(quick(a->Address()), io.io());
  ASSERT_TRUE(publish(*client, "x").ok());
  ASSERT_TRUE(a->Send(0, FakeRedis::Push({"MOVING", "1", "30", b->Address()})));
  ASSERT_TRUE(log.WaitForRedis(2)) << log.All();
  const std::vector<std::string> want{
      "conn[1] Retry 1: Performing handoff to " + b->Address() + "(was " + a->Address() + ")",
      "conn[1] handoff succeeded to " + b->Address(),
  };
  EXPECT_EQ(messages(log), want);
  EXPECT_TRUE(a->WaitForClosed(0)) << "the old connection is closed";
  ASSERT_TRUE(publish(*client, "y").ok());
  EXPECT_EQ(countOf(*b, "publish"), 1u);
  EXPECT_EQ(countOf(*a, "publish"), 1u);
  EXPECT_EQ(b->ConnectionCount(), 1u) << "the moved connection serves";
  EXPECT_EQ(countOf(*b, "hello"), 1u) << "and ran the handshake";
  EXPECT_EQ(client->Address(), a->Address()) << "a pooled move leaves the client's address";
}

TEST_F(MaintenanceTest, IdleTlsConnectionMovesAtOnceToo) {
  char dir[] = "/tmp/fwt-maint-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto pki = testsupport::MakeTestPki(dir, {"IP:127.0.0.1"});
  ASSERT_TRUE(pki.ok()) << pki.error().Message();
  auto frontA = testsupport::TlsFront::Start(a->Address(), pki->serverCert, pki->serverKey);
  auto frontB = testsupport::TlsFront::Start(b->Address(), pki->serverCert, pki->serverKey);
  ASSERT_TRUE(frontA.ok() && frontB.ok());
  const char* old = ::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", pki->caCert.c_str(), 1);
  Options o = quick((*frontA)->Address());
  o.tls = true;
  auto client = testing::NewClient(o, io.io());
  if (old) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(publish(*client, "x").ok());
  ASSERT_TRUE(a->Send(0, FakeRedis::Push({"MOVING", "1", "30", (*frontB)->Address()})));
  ASSERT_TRUE(log.WaitForRedis(2)) << log.All();
  EXPECT_EQ(messages(log)[1], "conn[1] handoff succeeded to " + (*frontB)->Address());
  ASSERT_TRUE(publish(*client, "y").ok());
  EXPECT_EQ(countOf(*b, "publish"), 1u);
  EXPECT_EQ(countOf(*a, "publish"), 1u);
  client->Close();
  std::filesystem::remove_all(dir);
}

TEST_F(MaintenanceTest, ConnectionMarkedWhileBusyServesNothingMore) {
  // The move comes before the reply of the first command: that reply is
  // still taken, then the connection moves instead of going back.
  auto publishes = std::make_shared<std::atomic<int>>(0);
  const std::string moving = FakeRedis::Push({"MOVING", "1", "30", b->Address()});
  a->SetHandler([publishes, moving](size_t, const Args& cmd) {
    if (cmd[0] == "publish" && ++*publishes == 1) {
      return FakeRedis::Action::Default().Before(moving);
    }
    return FakeRedis::Action::Default();
  });
  auto client = testing::NewClient(quick(a->Address()), io.io());
  ASSERT_TRUE(publish(*client, "x").ok());
  ASSERT_TRUE(log.WaitForRedis(2)) << log.All();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(publish(*client, "y").ok());
  EXPECT_EQ(a->Commands(0).back(), (Args{"publish", "blackhole", "x"}));
  EXPECT_EQ(countOf(*a, "publish"), 1u);
  EXPECT_EQ(countOf(*b, "publish"), 3u);
}

TEST_F(MaintenanceTest, MoveToAnEndpointThatRefusesLeavesTheOldServerServing) {
  const std::string refusing = deadAddress();
  ASSERT_FALSE(refusing.empty());
  auto client = testing::NewClient(quick(a->Address()), io.io());
  ASSERT_TRUE(publish(*client, "x").ok());
  ASSERT_TRUE(a->Send(0, FakeRedis::Push({"MOVING", "1", "30", refusing})));
  ASSERT_TRUE(log.WaitForRedis(3)) << log.All();
  EXPECT_TRUE(a->WaitForClosed(0));
  // The client's address was never moved: nothing to fall back from.
  EXPECT_EQ(messages(log), handoffTries(refusing, a->Address()));
  ASSERT_TRUE(publish(*client, "y").ok());
  EXPECT_EQ(countOf(*a, "publish"), 2u);
  EXPECT_EQ(a->ConnectionCount(), 2u);
}

TEST_F(MaintenanceTest, MoveWithoutEndpointReconnectsToTheSameAddressAfterHalfTheTime) {
  auto client = testing::NewClient(quick(a->Address()), io.io());
  ASSERT_TRUE(publish(*client, "x").ok());
  ASSERT_TRUE(a->Send(0, FakeRedis::Push({"MOVING", "1", "1"})));  // due after 500 ms
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(publish(*client, "y").ok());
  EXPECT_EQ(a->ConnectionCount(), 1u) << "not yet due: the connection still serves";
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(publish(*client, "z").ok());
  ASSERT_TRUE(log.WaitForRedis(2)) << log.All();
  EXPECT_EQ(messages(log)[1], "conn[1] handoff succeeded to " + a->Address());
  EXPECT_TRUE(a->WaitForClosed(0));
  EXPECT_EQ(countOf(*a, "publish"), 3u);
}

TEST_F(MaintenanceTest, UnreadableMoveClosesThatConnectionAlone) {
  auto client = testing::NewClient(quick(a->Address()), io.io());
  ASSERT_TRUE(publish(*client, "x").ok());
  ASSERT_TRUE(a->Send(0, FakeRedis::Push({"MOVING", "1", "30", "127.0.0.1:99999"})));
  EXPECT_TRUE(a->WaitForClosed(0));
  ASSERT_TRUE(publish(*client, "y").ok());
  EXPECT_EQ(a->ConnectionCount(), 2u);
  EXPECT_TRUE(messages(log).empty()) << log.All();
}

TEST_F(MaintenanceTest, SubscriptionFollowsAMoveAndTheClientWithIt) {
  auto client = testing::NewClient(quick(a->Address()), io.io());
  SubscriptionOptions so;
  so.healthCheck = 300ms;
  auto sub = Subscription::Create(client, {"blackhole"}, so);
  sub->Start();
  ASSERT_TRUE(a->WaitForCommands(5));  // handshake and SUBSCRIBE
  ASSERT_TRUE(a->Send(0, FakeRedis::Push({"MOVING", "1", "30", b->Address()})));
  // Seen at the next check: the next PING at the latest.
  ASSERT_TRUE(Eventually([&] { return countOf(*b, "subscribe") == 1; }, 5s)) << log.All();
  ASSERT_TRUE(log.WaitForRedis(1));
  EXPECT_EQ(messages(log)[0], "pubsub: reconnecting to new endpoint " + b->Address() + " (was " +
                                  a->Address() + ")");
  EXPECT_TRUE(a->WaitForClosed(0));
  ASSERT_TRUE(b->Send(0, FakeRedis::Push({"message", "blackhole", "203.0.113.7"})));
  auto m = io.Run(sub->Receive(), 5s);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->payload, "203.0.113.7");
  // Later pooled connections dial the new endpoint.
  ASSERT_TRUE(publish(*client, "x").ok());
  EXPECT_EQ(countOf(*b, "publish"), 1u);
  EXPECT_EQ(countOf(*a, "publish"), 0u);
  sub->Close();
  client->Close();
}

TEST_F(MaintenanceTest, IdleConnectionMovesWhenAMoveWithoutEndpointComesDue) {
  // Nothing is sent after the announcement: the move still happens when it
  // comes due, not with the next command.
  auto client = testing::NewClient(quick(a->Address()), io.io());
  ASSERT_TRUE(publish(*client, "x").ok());
  ASSERT_TRUE(a->Send(0, FakeRedis::Push({"MOVING", "1", "1"})));  // due after 500 ms
  ASSERT_TRUE(log.WaitForRedis(2, 5s)) << log.All();
  const std::vector<std::string> want{
      "conn[1] Retry 1: Performing handoff to " + a->Address() + "(was " + a->Address() + ")",
      "conn[1] handoff succeeded to " + a->Address(),
  };
  EXPECT_EQ(messages(log), want);
  EXPECT_TRUE(a->WaitForClosed(0));
  EXPECT_EQ(a->ConnectionCount(), 2u);
  EXPECT_EQ(countOf(*a, "publish"), 1u);
}

TEST_F(MaintenanceTest, HandoffToTheMovedAddressThatIsDeadFallsBackToTheConfiguredOne) {
  const std::string dead = deadAddress();
  ASSERT_FALSE(dead.empty());
  auto client = testing::NewClient(quick(a->Address()), io.io());
  ASSERT_TRUE(publish(*client, "x").ok());
  // The client was repointed there (as a subscription's move does).
  ASSERT_TRUE(io.Run([](std::shared_ptr<Client> c, std::string to) -> asio::awaitable<bool> {
                c->MoveTo(std::move(to));
                co_return true;
              }(client, dead),
              5s));
  ASSERT_TRUE(a->Send(0, FakeRedis::Push({"MOVING", "1", "30", dead})));
  ASSERT_TRUE(log.WaitForRedis(4)) << log.All();
  std::vector<std::string> want = handoffTries(dead, a->Address());
  want.push_back("redis: moved endpoint " + dead + " unreachable, back to " + a->Address());
  EXPECT_EQ(messages(log), want);
  ASSERT_TRUE(publish(*client, "y").ok());
  EXPECT_EQ(countOf(*a, "publish"), 2u);
}

TEST_F(MaintenanceTest, SubscriptionMovedToADeadEndpointFallsBackAndReceivesAgain) {
  const std::string dead = deadAddress();
  ASSERT_FALSE(dead.empty());
  auto client = testing::NewClient(quick(a->Address()), io.io());
  SubscriptionOptions so;
  so.healthCheck = 300ms;
  auto sub = Subscription::Create(client, {"blackhole"}, so);
  sub->Start();
  ASSERT_TRUE(a->WaitForCommands(5));  // handshake and SUBSCRIBE
  ASSERT_TRUE(a->Send(0, FakeRedis::Push({"MOVING", "1", "30", dead})));
  ASSERT_TRUE(Eventually([&] { return countOf(*a, "subscribe") == 2; }, 5s)) << log.All();
  const std::vector<std::string> want{
      "pubsub: reconnecting to new endpoint " + dead + " (was " + a->Address() + ")",
      "redis: moved endpoint " + dead + " unreachable, back to " + a->Address(),
  };
  EXPECT_EQ(messages(log), want);
  ASSERT_TRUE(a->Send(1, FakeRedis::Push({"message", "blackhole", "198.51.100.4"})));
  auto m = io.Run(sub->Receive(), 5s);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->payload, "198.51.100.4");
  ASSERT_TRUE(publish(*client, "x").ok());
  EXPECT_EQ(countOf(*a, "publish"), 1u) << "the pool is back on the configured server";
  sub->Close();
  client->Close();
}

TEST_F(MaintenanceTest, OneHandoffPerEndpointAtATime) {
  // Every command is answered with a move to an endpoint that accepts but
  // never answers: one hand-off to it runs, every further marked connection
  // closes without one.
  const std::string moving = FakeRedis::Push({"MOVING", "1", "30", b->Address()});
  a->SetHandler([moving](size_t, const Args& cmd) {
    if (cmd[0] == "publish") return FakeRedis::Action::Default().Before(moving);
    return FakeRedis::Action::Default();
  });
  b->SetHandler([](size_t, const Args&) { return FakeRedis::Action::Silent(); });
  Options o = quick(a->Address());
  o.maintenanceTimeout = 10s;  // the hand-off's handshake waits all through the test
  o.handoffRaise = 20s;
  runtime::DescriptorReserve& reserve = runtime::RedisReserve();
  const int reserveSize = reserve.Size();
  ASSERT_TRUE(reserve.Resize(8));
  auto client = testing::NewClient(o, io.io());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(publish(*client, "x").ok());
  ASSERT_TRUE(b->WaitForConnections(1));
  EXPECT_EQ(b->ConnectionCount(), 1u);
  // The connection being handed off keeps its spare; its replacement, under
  // way, took none of the reserve.
  EXPECT_EQ(reserve.Held(), 7);
  reserve.Resize(reserveSize);
  size_t tries = 0;
  for (const auto& m : messages(log)) tries += m.find("Performing handoff") != std::string::npos;
  EXPECT_EQ(tries, 1u) << log.All();
  EXPECT_EQ(countOf(*a, "publish"), 20u);
  client->Close();
}

TEST_F(MaintenanceTest, RepeatedFailingHandoffsDoNotFloodTheLog) {
  // Every command is answered with a move to an endpoint that refuses: the
  // first hand-off spends its tries, and for the brake that follows the
  // marked connections close without one.
  const std::string refusing = deadAddress();
  ASSERT_FALSE(refusing.empty());
  const std::string moving = FakeRedis::Push({"MOVING", "1", "30", refusing});
  a->SetHandler([moving](size_t, const Args& cmd) {
    if (cmd[0] == "publish") return FakeRedis::Action::Default().Before(moving);
    return FakeRedis::Action::Default();
  });
  Options o = quick(a->Address());
  o.handoffBrake = 1min;
  auto client = testing::NewClient(o, io.io());
  ASSERT_TRUE(publish(*client, "x").ok());
  ASSERT_TRUE(log.WaitForRedis(3)) << log.All();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(publish(*client, "y").ok());
  EXPECT_EQ(messages(log), handoffTries(refusing, a->Address()));
  EXPECT_EQ(countOf(*a, "publish"), 21u);
  client->Close();
}

TEST_F(MaintenanceTest, EveryAddressALookupFoundReachesTheHook) {
  auto found = std::make_shared<std::vector<std::vector<std::string>>>();
  auto mu = std::make_shared<std::mutex>();
  Options o = quick(a->Address());
  o.onResolved = [found, mu](const std::vector<asio::ip::address>& addrs) {
    std::vector<std::string> texts;
    for (const auto& x : addrs) texts.push_back(x.to_string());
    std::lock_guard l(*mu);
    found->push_back(texts);
  };
  auto client = testing::NewClient(o, io.io());
  ASSERT_TRUE(publish(*client, "x").ok());
  // A move to a name: the hand-off looks it up.
  const std::string named = "localhost:" + std::to_string(b->Port());
  ASSERT_TRUE(a->Send(0, FakeRedis::Push({"MOVING", "1", "30", named})));
  ASSERT_TRUE(log.WaitForRedis(2)) << log.All();
  std::lock_guard l(*mu);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], std::vector<std::string>{"127.0.0.1"}) << "the literal of the address";
  const auto& moved = (*found)[1];
  EXPECT_NE(std::find(moved.begin(), moved.end(), "127.0.0.1"), moved.end());
}

}  // namespace
}  // namespace moatline::redis
