// The publish/subscribe subscription against a real redis-server (delivery,
// outages, restarts, ACL refusals, a stuck consumer, closing) and against
// the scriptable fake peer for what a real server cannot be made to do
// (silent PINGs, RESP2, read-only and unreadable replies, resets).

#include "platform/redis/pubsub.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/integration/pubsub_fixture.h"
#include "tests/support/fake_redis.h"
#include "tests/support/redis_server.h"

namespace moatline::pubsubtest {
namespace {

using redis::Subscription;
using redis::SubscriptionOptions;
using testsupport::FakeRedis;
using testsupport::RedisServer;

const std::string kChannel = "blackhole";

// Options with the waits of the subscription shrunk for tests.
SubscriptionOptions Quick(redis::Duration healthCheck = 5s, redis::Duration fullWait = 5s) {
  SubscriptionOptions o;
  o.healthCheck = healthCheck;
  o.fullWait = fullWait;
  o.retryPause = 20ms;
  return o;
}

size_t CountCommand(const std::vector<FakeRedis::Args>& commands, const std::string& name) {
  size_t n = 0;
  for (const auto& c : commands) n += !c.empty() && c[0] == name;
  return n;
}

bool Subscribed(const FakeRedis& fake, size_t conn) {
  return CountCommand(fake.Commands(conn), "subscribe") > 0;
}

// A subscription on a client of its own I/O thread, consumed by a thread
// of its own; everything is closed and joined in reverse order.
struct Harness {
  explicit Harness(redis::Options options, SubscriptionOptions subOptions = Quick()) {
    client = NewClient(std::move(options), io.io());
    sub = Subscription::Create(client, {kChannel}, subOptions);
  }
  ~Harness() { Stop(); }
  void Start() {
    sub->Start();
    consumer = Drain(sub, received);
  }
  void Stop() {
    if (sub) sub->Close();
    if (consumer) {
      EXPECT_TRUE(consumer->WaitReturned(10s)) << "the stream did not end";
    }
    consumer.reset();
    if (client) client->Close();
  }

  LogCapture logs;
  IoThread io;
  std::shared_ptr<redis::Client> client;
  std::shared_ptr<Subscription> sub;
  Received received;
  std::unique_ptr<Consumer> consumer;
};

std::unique_ptr<RedisServer> StartServer(RedisServer::Config config = {}) {
  auto s = RedisServer::Start(std::move(config));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
  return s.ok() ? std::move(s.value()) : nullptr;
}

std::unique_ptr<FakeRedis> StartFake() {
  auto f = FakeRedis::StartTcp();
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().Message());
  return f.ok() ? std::move(f.value()) : nullptr;
}

// ---------------------------------------------------------------------------
// Delivery against a real server.

std::vector<std::pair<std::string, std::string>> PayloadCases() {
  std::string big(100 * 1024, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  return {
      {"empty", ""},
      {"ipv4", "203.0.113.7"},
      {"blank", " "},
      {"blanks around", "  198.51.100.1 "},
      {"crlf inside", "a\r\nb"},
      {"crlf only", "\r\n"},
      {"lone cr and lf", "\r x \n"},
      {"nul bytes", std::string("1.2.3.4\0tail\0", 13)},
      {"bytes above 0x7f", "\x80\xfe\xff caf\xc3\xa9"},
      {"resp lookalike", "*3\r\n$7\r\nmessage\r\n$1\r\nx\r\n$1\r\ny\r\n"},
      {"ipv6", "2001:db8::1"},
      {"100 KiB over several reads", big},
  };
}

struct Transport {
  const char* name;
  bool unixSocket;
};

TEST(SubscriptionDelivery, PayloadsArriveByteForByteInOrder) {
  for (const Transport t : {Transport{"tcp", false}, Transport{"unix socket", true}}) {
    SCOPED_TRACE(t.name);
    RedisServer::Config config;
    config.unixSocket = t.unixSocket;
    auto server = StartServer(config);
    ASSERT_TRUE(server);
    Harness h(FastOptions(server->Address()));
    h.Start();
    ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));

    auto cases = PayloadCases();
    for (const auto& [name, payload] : cases) {
      ASSERT_EQ(Publish(*server, kChannel, payload), 1) << name;
    }
    // Messages of other channels never reach the stream.
    ASSERT_EQ(Publish(*server, "blackhole2", "other"), 0);
    ASSERT_TRUE(h.received.WaitFor(cases.size()));
    auto got = h.received.Payloads();
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].first);
      EXPECT_EQ(got[i], cases[i].second);
    }
    h.Stop();
    EXPECT_EQ(h.logs.All(), "");
  }
}

TEST(SubscriptionDelivery, MessageCarriesChannelAndPayload) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  LogCapture logs;
  IoThread io;
  auto client = NewClient(FastOptions(server->Address()), io.io());
  auto sub = Subscription::Create(client, {kChannel}, Quick());
  sub->Start();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  ASSERT_EQ(Publish(*server, kChannel, "192.0.2.1"), 1);
  auto m = io.Run(sub->Receive(), 10s);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->channel, kChannel);
  EXPECT_EQ((*m)->pattern, "");
  EXPECT_EQ((*m)->payload, "192.0.2.1");
  sub->Close();
  auto end = io.Run(sub->Receive(), 10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  client->Close();
}

TEST(SubscriptionDelivery, ThousandsOfMessagesKeepTheirOrder) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Harness h(FastOptions(server->Address()));
  h.Start();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));

  // Published through a client of the test's own, one after the other.
  constexpr int kCount = 3000;
  IoThread pubIo;
  auto publisher = NewClient(FastOptions(server->Address()), pubIo.io());
  auto publishAll = [](std::shared_ptr<redis::Client> c) -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < kCount; ++i) {
      std::vector<std::string> cmd{"publish", kChannel, "m" + std::to_string(i)};
      auto r = co_await c->Do(Context::Background(), std::move(cmd));
      ok += r.ok() && r->type == resp::Type::Integer && r->integer == 1;
    }
    co_return ok;
  };
  auto ok = pubIo.Run(publishAll(publisher), 60s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, kCount);
  ASSERT_TRUE(h.received.WaitFor(kCount, 30s)) << h.received.Count();
  auto got = h.received.Payloads();
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], "m" + std::to_string(i));
  EXPECT_EQ(h.received.MaxInside(), 1);
  publisher->Close();
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

// ---------------------------------------------------------------------------
// Outages.

TEST(SubscriptionOutage, SubscribesOnceTheServerStartsListening) {
  RedisServer::Config config;
  config.port = testsupport::FreeTcpPort();
  ASSERT_NE(config.port, 0);
  Harness h(FastOptions("127.0.0.1:" + std::to_string(config.port)), Quick(100ms));
  h.Start();
  // Several opening attempts and health checks fail meanwhile.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(h.consumer->Returned());
  EXPECT_EQ(h.received.Count(), 0u);

  auto server = StartServer(config);
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  ASSERT_EQ(Publish(*server, kChannel, "10.0.0.1"), 1);
  ASSERT_TRUE(h.received.WaitFor(1));
  EXPECT_EQ(h.received.Payloads(), std::vector<std::string>{"10.0.0.1"});
  h.Stop();
  EXPECT_EQ(h.logs.All(), "") << "failed attempts are never logged";
}

TEST(SubscriptionOutage, UnixSocketAppearingLaterIsSubscribed) {
  RedisServer::Config config;
  config.unixSocket = true;
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  server->Stop();  // the socket path now leads nowhere
  Harness h(FastOptions(server->Address()), Quick(100ms));
  h.Start();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(server->Restart().ok());
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  ASSERT_EQ(Publish(*server, kChannel, "10.0.0.2"), 1);
  ASSERT_TRUE(h.received.WaitFor(1));
  EXPECT_EQ(h.received.Payloads(), std::vector<std::string>{"10.0.0.2"});
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

long long TotalConnections(const RedisServer& server) {
  std::string v = server.Info("total_connections_received");
  return v.empty() ? -1 : std::stoll(v);
}

TEST(SubscriptionOutage, RestartedServerIsSubscribedAtTheFirstAttemptAndOutageMessagesAreGone) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Harness h(FastOptions(server->Address()), Quick(200ms));
  h.Start();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  ASSERT_EQ(Publish(*server, kChannel, "before"), 1);
  ASSERT_TRUE(h.received.WaitFor(1));

  // The server goes away and the subscription notices; then its I/O thread
  // is held while the server comes back, so that a message is published
  // while this host has no subscribed connection.
  server->Stop();
  std::this_thread::sleep_for(300ms);
  {
    IoThread::Hold hold(h.io.io());
    ASSERT_TRUE(server->Restart().ok());
    // Connections counted by the new server from here on: Restart's own
    // readiness PING, then each Command of this test.
    EXPECT_EQ(Publish(*server, kChannel, "during the outage"), 0);
    EXPECT_EQ(NumSub(*server, kChannel), 0);
  }
  long long commandsSinceRestart = 3;  // readiness PING, PUBLISH, NUMSUB
  int polls = 0;
  ASSERT_TRUE(Eventually([&] {
    ++polls;
    return NumSub(*server, kChannel) == 1;
  }));
  commandsSinceRestart += polls;
  long long total = TotalConnections(*server);
  ++commandsSinceRestart;  // the INFO itself
  EXPECT_EQ(total - commandsSinceRestart, 1)
      << "the subscription needed more than one connection after the restart";

  ASSERT_EQ(Publish(*server, kChannel, "after"), 1);
  ASSERT_TRUE(h.received.WaitFor(2));
  EXPECT_EQ(h.received.Payloads(), (std::vector<std::string>{"before", "after"}));
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(SubscriptionOutage, ConnectionKilledByTheServerIsReplacedAtOnce) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  // A long health check: only the lost connection can trigger the new one.
  Harness h(FastOptions(server->Address()), Quick(30s));
  h.Start();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
    std::string payload = "round " + std::to_string(round);
    ASSERT_EQ(Publish(*server, kChannel, payload), 1);
    ASSERT_TRUE(h.received.WaitFor(round + 1));
    EXPECT_EQ(h.received.Payloads().back(), payload);
    auto killed = server->Command({"client", "kill", "type", "pubsub"});
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed->integer, 1);
  }
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(SubscriptionOutage, RefusedLoginIsRetriedQuietly) {
  RedisServer::Config config;
  config.args = {"--requirepass", "right"};
  config.password = "right";
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  redis::Options o = FastOptions(server->Address());
  o.password = "wrong";
  SubscriptionOptions so = Quick(30s);
  so.retryPause = 100ms;
  Harness h(o, so);
  h.Start();
  // Retried again and again (the pace itself is the schedule's, tested
  // with a table in pubsub_schedule_test.cpp).
  ASSERT_TRUE(Eventually([&] { return TotalConnections(*server) >= 4; }));
  EXPECT_FALSE(h.consumer->Returned());
  h.Stop();
  EXPECT_EQ(h.logs.All(), "") << "failed openings are never logged";
}

// ---------------------------------------------------------------------------
// Health check, against the fake peer, which records every command.

TEST(SubscriptionHealthCheck, IdleSubscriptionKeepsPingingOnItsConnection) {
  // When each PING is due is the schedule's (a table in
  // pubsub_schedule_test.cpp); here the check runs on the connection.
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Harness h(FastOptions(fake->Address()), Quick(150ms));
  h.Start();
  ASSERT_TRUE(Eventually([&] { return CountCommand(fake->Commands(0), "ping") >= 4; }));
  const size_t pinged = CountCommand(fake->Commands(0), "ping");
  for (const auto& cmd : fake->Commands(0)) {
    if (cmd[0] == "ping") {
      EXPECT_EQ(cmd.size(), 1u) << "PING goes without argument";
    }
  }
  EXPECT_EQ(fake->ConnectionCount(), 1u);
  EXPECT_GE(h.sub->PingsSent(), pinged);
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(SubscriptionHealthCheck, BusySubscriptionSendsNoPing) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // Three intervals of traffic: idle, the subscription would ping about
  // three times meanwhile.
  Harness h(FastOptions(fake->Address()), Quick(1s));
  h.Start();
  ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, 0); }));
  size_t before = CountCommand(fake->Commands(0), "ping");
  constexpr int kMessages = 100;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"message", kChannel, std::to_string(i)})));
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(h.received.WaitFor(kMessages));
  EXPECT_EQ(CountCommand(fake->Commands(0), "ping"), before)
      << "a PING went out while messages kept coming";
  h.Stop();
}

TEST(SubscriptionHealthCheck, UnansweredPingKeepsTheConnection) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetHandler([](size_t, const FakeRedis::Args& cmd) {
    return cmd[0] == "ping" ? FakeRedis::Action::Silent() : FakeRedis::Action::Default();
  });
  Harness h(FastOptions(fake->Address()), Quick(100ms));
  h.Start();
  ASSERT_TRUE(Eventually([&] { return CountCommand(fake->Commands(0), "ping") >= 5; }));
  EXPECT_EQ(fake->ConnectionCount(), 1u);
  EXPECT_TRUE(fake->IsOpen(0));
  // The same connection still delivers.
  ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"message", kChannel, "still here"})));
  ASSERT_TRUE(h.received.WaitFor(1));
  EXPECT_EQ(h.received.Payloads(), std::vector<std::string>{"still here"});
  EXPECT_EQ(fake->ConnectionCount(), 1u);
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(SubscriptionHealthCheck, PingThatCannotBeWrittenReplacesTheConnection) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // A stream of one message: with nobody consuming, the second message
  // keeps receiving waiting for room, so only the health check can notice
  // the reset.
  SubscriptionOptions o = Quick(100ms, 30s);
  o.capacity = 1;
  LogCapture logs;
  IoThread io;
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  auto sub = Subscription::Create(client, {kChannel}, o);
  sub->Start();
  ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, 0); }));
  ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"message", kChannel, "one"}) +
                                FakeRedis::Push({"message", kChannel, "two"})));
  ASSERT_TRUE(Eventually([&] { return CountCommand(fake->Commands(0), "ping") >= 1; }));
  fake->Close(0, /*reset=*/true);
  ASSERT_TRUE(fake->WaitForClosed(0));
  ASSERT_TRUE(Eventually([&] { return fake->ConnectionCount() >= 2 && Subscribed(*fake, 1); }))
      << "the failed PING did not replace the connection";

  // Receiving goes on: the waiting message, then the new connection's.
  auto m1 = io.Run(sub->Receive(), 10s);
  ASSERT_TRUE(m1 && *m1);
  EXPECT_EQ((*m1)->payload, "one");
  auto m2 = io.Run(sub->Receive(), 10s);
  ASSERT_TRUE(m2 && *m2);
  EXPECT_EQ((*m2)->payload, "two");
  ASSERT_TRUE(fake->Send(1, FakeRedis::Push({"message", kChannel, "three"})));
  auto m3 = io.Run(sub->Receive(), 10s);
  ASSERT_TRUE(m3 && *m3);
  EXPECT_EQ((*m3)->payload, "three");
  sub->Close();
  client->Close();
  EXPECT_EQ(logs.All(), "");
}

TEST(SubscriptionHealthCheck, RealServerAnswersPingsOnTheSameConnection) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Harness h(FastOptions(server->Address()), Quick(100ms));
  h.Start();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  ASSERT_TRUE(Eventually([&] { return h.sub->PingsSent() >= 5; }));
  // One connection, subscribed, whose last command is a PING.
  auto list = server->Command({"client", "list", "type", "pubsub"});
  ASSERT_TRUE(list.ok());
  EXPECT_NE(list->str.find("cmd=ping"), std::string::npos) << list->str;
  EXPECT_EQ(std::count(list->str.begin(), list->str.end(), '\n'), 1) << list->str;
  ASSERT_EQ(Publish(*server, kChannel, "after pings"), 1);
  ASSERT_TRUE(h.received.WaitFor(1));
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

// ---------------------------------------------------------------------------
// Items that keep or replace the connection.

TEST(SubscriptionItems, ErrorReplyForRefusedSubscribeKeepsTheConnection) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  // A user that may log in and run commands but reach no channel.
  auto acl = server->Command(
      {"acl", "setuser", "limited", "on", ">secret", "~*", "+@all", "resetchannels"});
  ASSERT_TRUE(acl.ok() && !acl->IsError()) << (acl.ok() ? acl->str : acl.error().Message());
  redis::Options o = FastOptions(server->Address());
  o.user = "limited";
  o.password = "secret";
  Harness h(o, Quick(100ms));
  h.Start();

  auto limitedClients = [&] {
    auto list = server->Command({"client", "list"});
    std::vector<std::string> ids;
    if (!list.ok()) return ids;
    std::istringstream lines(list->str);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" user=limited ") == std::string::npos || line.rfind("id=", 0) != 0) continue;
      ids.push_back(line.substr(3, line.find(' ') - 3));
    }
    return ids;
  };
  ASSERT_TRUE(Eventually([&] { return limitedClients().size() == 1; }));
  const std::string id = limitedClients()[0];
  // The health check keeps using the connection; nothing is subscribed.
  ASSERT_TRUE(Eventually([&] { return h.sub->PingsSent() >= 5; }));
  EXPECT_EQ(limitedClients(), std::vector<std::string>{id});
  EXPECT_EQ(NumSub(*server, kChannel), 0);
  EXPECT_EQ(Publish(*server, kChannel, "not allowed"), 0);

  // Once the user may use the channel and the connection is lost, the new
  // connection subscribes.
  auto grant = server->Command({"acl", "setuser", "limited", "allchannels"});
  ASSERT_TRUE(grant.ok() && !grant->IsError());
  ASSERT_TRUE(server->Command({"client", "kill", "id", id}).ok());
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  ASSERT_EQ(Publish(*server, kChannel, "allowed"), 1);
  ASSERT_TRUE(h.received.WaitFor(1));
  EXPECT_EQ(h.received.Payloads(), std::vector<std::string>{"allowed"});
  h.Stop();
  EXPECT_EQ(h.logs.All(), "") << "error replies are skipped silently";
}

TEST(SubscriptionItems, ItemsThatKeepOrReplaceTheConnection) {
  struct Case {
    const char* name;
    std::function<std::string(const FakeRedis&)> bytes;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"error reply", [](const FakeRedis&) { return std::string("-ERR something odd\r\n"); },
       false},
      {"error reply under its own name",
       [](const FakeRedis&) { return std::string("-NOPERM no\r\n"); }, false},
      {"integer", [](const FakeRedis&) { return std::string(":12\r\n"); }, false},
      {"null", [](const FakeRedis&) { return std::string("_\r\n"); }, false},
      {"unknown push kind",
       [](const FakeRedis&) {
         return FakeRedis::Push({"tracked", "x"});
       },
       false},
      {"message of the wrong shape",
       [](const FakeRedis&) {
         return FakeRedis::Push({"message", kChannel});
       },
       false},
      {"redirection elsewhere",
       [](const FakeRedis&) { return std::string("-MOVED 3999 127.0.0.1:1\r\n"); }, false},
      {"read-only error reply",
       [](const FakeRedis&) {
         return std::string("-READONLY You can't write against a read only replica.\r\n");
       },
       true},
      {"redirection to the address in use",
       [](const FakeRedis& f) { return "-MOVED 3999 " + f.Address() + "\r\n"; }, true},
      {"unparsable bytes", [](const FakeRedis&) { return std::string("?what\r\n"); }, true},
      {"bad length", [](const FakeRedis&) { return std::string("$-7\r\n"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = StartFake();
    ASSERT_TRUE(fake);
    Harness h(FastOptions(fake->Address()), Quick(30s));
    h.Start();
    ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, 0); }));
    // The item, then a message in the same write: it is read on a kept
    // connection and lost with a replaced one.
    ASSERT_TRUE(fake->Send(0, c.bytes(*fake) + FakeRedis::Push({"message", kChannel, "same"})));
    if (c.replaced) {
      ASSERT_TRUE(Eventually([&] { return fake->ConnectionCount() == 2 && Subscribed(*fake, 1); }));
      EXPECT_TRUE(fake->WaitForClosed(0));
      EXPECT_EQ(CountCommand(fake->Commands(0), "unsubscribe"), 0u);
      ASSERT_TRUE(fake->Send(1, FakeRedis::Push({"message", kChannel, "new"})));
      ASSERT_TRUE(h.received.WaitFor(1));
      EXPECT_EQ(h.received.Payloads(), std::vector<std::string>{"new"});
    } else {
      ASSERT_TRUE(h.received.WaitFor(1));
      EXPECT_EQ(h.received.Payloads(), std::vector<std::string>{"same"});
      EXPECT_EQ(fake->ConnectionCount(), 1u);
      EXPECT_TRUE(fake->IsOpen(0));
    }
    h.Stop();
    EXPECT_EQ(h.logs.All(), "");
  }
}

TEST(SubscriptionItems, LostConnectionsAreReplaced) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    auto fake = StartFake();
    ASSERT_TRUE(fake);
    Harness h(FastOptions(fake->Address()), Quick(30s));
    h.Start();
    for (size_t conn = 0; conn < 4; ++conn) {
      ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, conn); })) << conn;
      fake->Close(conn, reset);
    }
    ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, 4); }));
    ASSERT_TRUE(fake->Send(4, FakeRedis::Push({"message", kChannel, "fifth"})));
    ASSERT_TRUE(h.received.WaitFor(1));
    EXPECT_EQ(h.received.Payloads(), std::vector<std::string>{"fifth"});
    h.Stop();
    EXPECT_EQ(h.logs.All(), "");
  }
}

TEST(SubscriptionItems, Resp2ServerDeliversArraysAndAnswersPingWithArrays) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetHandler([](size_t, const FakeRedis::Args& cmd) {
    if (cmd[0] == "hello") return FakeRedis::Action::Error("ERR unknown command 'hello'");
    return FakeRedis::Action::Default();
  });
  Harness h(FastOptions(fake->Address()), Quick(100ms));
  h.Start();
  ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, 0); }));
  // Several PINGs answered with ["pong", ""] arrays, each a sign of life.
  ASSERT_TRUE(Eventually([&] { return CountCommand(fake->Commands(0), "ping") >= 4; }));
  ASSERT_TRUE(fake->Send(0, FakeRedis::Array({"message", kChannel, "203.0.113.9"}) +
                                FakeRedis::Array({"pmessage", "black*", kChannel, "p"}) +
                                FakeRedis::Array({"smessage", kChannel, "s"}) +
                                FakeRedis::Array({"message", kChannel, ""})));
  ASSERT_TRUE(h.received.WaitFor(4));
  EXPECT_EQ(h.received.Payloads(), (std::vector<std::string>{"203.0.113.9", "p", "s", ""}));
  EXPECT_EQ(fake->ConnectionCount(), 1u);
  EXPECT_TRUE(fake->IsOpen(0));
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(SubscriptionItems, Resp3PatternAndShardMessagesReachTheStream) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  LogCapture logs;
  IoThread io;
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  auto sub = Subscription::Create(client, {kChannel}, Quick());
  sub->Start();
  ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, 0); }));
  ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"pmessage", "black*", kChannel, "p"}) +
                                FakeRedis::Push({"smessage", kChannel, "s"})));
  auto p = io.Run(sub->Receive(), 10s);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->pattern, "black*");
  EXPECT_EQ((*p)->channel, kChannel);
  EXPECT_EQ((*p)->payload, "p");
  auto s = io.Run(sub->Receive(), 10s);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->pattern, "");
  EXPECT_EQ((*s)->payload, "s");
  sub->Close();
  client->Close();
  EXPECT_EQ(logs.All(), "");
}

TEST(SubscriptionItems, ConfirmationIsNotAwaited) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->SetHandler([](size_t, const FakeRedis::Args& cmd) {
    return cmd[0] == "subscribe" ? FakeRedis::Action::Silent() : FakeRedis::Action::Default();
  });
  Harness h(FastOptions(fake->Address()), Quick(30s));
  h.Start();
  ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, 0); }));
  ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"message", kChannel, "unconfirmed"})));
  ASSERT_TRUE(h.received.WaitFor(1));
  EXPECT_EQ(h.received.Payloads(), std::vector<std::string>{"unconfirmed"});
  // The late confirmation is discarded.
  ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"subscribe", kChannel, "1"}) +
                                FakeRedis::Push({"message", kChannel, "next"})));
  ASSERT_TRUE(h.received.WaitFor(2));
  EXPECT_EQ(h.received.Payloads().back(), "next");
  EXPECT_EQ(fake->ConnectionCount(), 1u);
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(SubscriptionItems, OneSubscribeNamesEveryChannelOnEachConnection) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  LogCapture logs;
  IoThread io;
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  auto sub = Subscription::Create(client, {"one", "two", "three"}, Quick(30s));
  sub->Start();
  ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, 0); }));
  fake->Close(0);
  ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, 1); }));
  for (size_t conn : {0u, 1u}) {
    std::vector<FakeRedis::Args> subs;
    for (const auto& c : fake->Commands(conn)) {
      if (c[0] == "subscribe") subs.push_back(c);
    }
    ASSERT_EQ(subs.size(), 1u) << conn;
    EXPECT_EQ(subs[0], (FakeRedis::Args{"subscribe", "one", "two", "three"}));
    // The handshake ran first on the subscription connection too.
    EXPECT_EQ(fake->Commands(conn).front()[0], "hello");
    EXPECT_EQ(fake->Commands(conn).back()[0], "subscribe");
  }
  sub->Close();
  client->Close();
  EXPECT_EQ(logs.All(), "");
}

TEST(SubscriptionDelivery, TlsConnectionReadsWhilePingsAreWritten) {
  char tmpl[] = "/tmp/moatline-pubsub-pki-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto pki = testsupport::MakeTestPki(dir, {"IP:127.0.0.1"});
  ASSERT_TRUE(pki.ok()) << pki.error().Message();
  RedisServer::Config config;
  config.tls = true;
  config.tlsCert = pki->serverCert;
  config.tlsKey = pki->serverKey;
  config.tlsCa = pki->caCert;
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  const char* old = ::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", pki->caCert.c_str(), 1);
  {
    redis::Options o = FastOptions(server->TlsAddress());
    o.tls = true;
    // PINGs every few milliseconds go out while the read waits.
    Harness h(o, Quick(5ms));
    h.Start();
    ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
    constexpr int kCount = 400;
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(Publish(*server, kChannel, "t" + std::to_string(i)), 1);
      if (i % 50 == 0) std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(h.received.WaitFor(kCount, 30s));
    auto got = h.received.Payloads();
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], "t" + std::to_string(i));
    EXPECT_GT(h.sub->PingsSent(), 5u);
    auto list = server->Command({"client", "list", "type", "pubsub"});
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(std::count(list->str.begin(), list->str.end(), '\n'), 1) << list->str;
    h.Stop();
    EXPECT_EQ(h.logs.All(), "");
  }
  if (saved.empty()) {
    ::unsetenv("SSL_CERT_FILE");
  } else {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------
// A consumer that does not keep up.

TEST(SubscriptionFullStream, HundredMessagesWaitAndEachFurtherOneIsDroppedWithALine) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  std::promise<void> unstick;
  std::shared_future<void> unstuck = unstick.get_future().share();
  Harness h(FastOptions(server->Address()), Quick(30s, 300ms));
  h.received.SetHold([unstuck](const std::string& p) {
    if (p == "m0") unstuck.wait_for(60s);
  });
  h.Start();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  ASSERT_EQ(Publish(*server, kChannel, "m0"), 1);
  ASSERT_TRUE(h.received.WaitForEntered(1));
  // m1..m100 wait in the stream; m101 and m102 are each held, then dropped.
  for (int i = 1; i <= 102; ++i) ASSERT_EQ(Publish(*server, kChannel, "m" + std::to_string(i)), 1);
  ASSERT_TRUE(h.logs.WaitForRedis(2, 20s));
  // No third line: the stream holds exactly 100.
  std::this_thread::sleep_for(500ms);
  auto lines = h.logs.Redis();
  ASSERT_EQ(lines.size(), 2u) << h.logs.All();
  for (const auto& line : lines) {
    auto message = RedisMessage(line);
    ASSERT_TRUE(message.has_value()) << line;
    EXPECT_TRUE(IsDropMessage(*message, "300ms")) << line;
  }

  unstick.set_value();
  ASSERT_TRUE(h.received.WaitFor(101));
  // Receiving went on after the drops.
  ASSERT_EQ(Publish(*server, kChannel, "m103"), 1);
  ASSERT_TRUE(h.received.WaitFor(102));
  std::vector<std::string> want;
  for (int i = 0; i <= 100; ++i) want.push_back("m" + std::to_string(i));
  want.push_back("m103");
  EXPECT_EQ(h.received.Payloads(), want);
  EXPECT_EQ(h.received.MaxInside(), 1);
  h.Stop();
  EXPECT_EQ(h.logs.Process().size(), 0u);
}

TEST(SubscriptionFullStream, RoomFreedWithinTheWaitKeepsTheMessage) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  std::promise<void> unstick;
  std::shared_future<void> unstuck = unstick.get_future().share();
  SubscriptionOptions o = Quick(30s, 20s);
  o.capacity = 3;
  Harness h(FastOptions(server->Address()), o);
  h.received.SetHold([unstuck](const std::string& p) {
    if (p == "m0") unstuck.wait_for(60s);
  });
  h.Start();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  for (int i = 0; i <= 6; ++i) ASSERT_EQ(Publish(*server, kChannel, "m" + std::to_string(i)), 1);
  ASSERT_TRUE(h.received.WaitForEntered(1));
  std::this_thread::sleep_for(300ms);
  unstick.set_value();
  ASSERT_TRUE(h.received.WaitFor(7));
  EXPECT_EQ(h.received.Payloads(),
            (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6"}));
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

// ---------------------------------------------------------------------------
// Closing.

TEST(SubscriptionClose, CloseEndsTheStreamWithoutUnsubscribe) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Harness h(FastOptions(fake->Address()), Quick(100ms));
  h.Start();
  ASSERT_TRUE(Eventually([&] { return Subscribed(*fake, 0); }));
  ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"message", kChannel, "x"})));
  ASSERT_TRUE(h.received.WaitFor(1));
  h.sub->Close();
  ASSERT_TRUE(h.consumer->WaitReturned(5s));
  ASSERT_TRUE(fake->WaitForClosed(0));
  EXPECT_EQ(CountCommand(fake->Commands(0), "unsubscribe"), 0u);
  // Closed for good: no new connection, no PING afterwards.
  size_t commands = fake->CommandCount();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fake->ConnectionCount(), 1u);
  EXPECT_EQ(fake->CommandCount(), commands);
  h.sub->Close();  // again: nothing changes
  EXPECT_EQ(h.received.Payloads(), std::vector<std::string>{"x"});
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(SubscriptionClose, CloseEndsTheStreamInEveryState) {
  struct Case {
    const char* name;
    std::function<void(FakeRedis&)> script;  // sets the peer up
    bool startPeer;
    std::function<void(FakeRedis*, Harness&)> reach;  // waits for the state
  };
  const std::vector<Case> cases = {
      {"never started", nullptr, true, [](FakeRedis*, Harness&) {}},
      {"nothing listening", nullptr, false,
       [](FakeRedis*, Harness&) { std::this_thread::sleep_for(200ms); }},
      {"handshake unanswered",
       [](FakeRedis& f) {
         f.SetHandler([](size_t, const FakeRedis::Args& cmd) {
           return cmd[0] == "hello" ? FakeRedis::Action::Silent() : FakeRedis::Action::Default();
         });
       },
       true, [](FakeRedis* f, Harness&) { ASSERT_TRUE(f->WaitForCommands(1)); }},
      {"subscribed and idle", nullptr, true,
       [](FakeRedis* f, Harness&) { ASSERT_TRUE(Eventually([&] { return Subscribed(*f, 0); })); }},
      {"waiting for room", nullptr, true,
       [](FakeRedis* f, Harness& h) {
         ASSERT_TRUE(Eventually([&] { return Subscribed(*f, 0); }));
         std::string burst;
         for (int i = 0; i < 5; ++i) burst += FakeRedis::Push({"message", kChannel, "b"});
         ASSERT_TRUE(f->Send(0, burst));
         ASSERT_TRUE(h.received.WaitForEntered(1));
         std::this_thread::sleep_for(100ms);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeRedis> fake;
    std::string address = "127.0.0.1:" + std::to_string(testsupport::FreeTcpPort());
    if (c.startPeer) {
      fake = StartFake();
      ASSERT_TRUE(fake);
      if (c.script) c.script(*fake);
      address = fake->Address();
    }
    redis::Options o = FastOptions(address);
    o.readTimeout = 1s;
    SubscriptionOptions so = Quick(100ms, 30s);
    so.capacity = 2;
    std::promise<void> unstick;
    std::shared_future<void> unstuck = unstick.get_future().share();
    {
      Harness h(o, so);
      h.received.SetHold([unstuck](const std::string&) { unstuck.wait_for(60s); });
      if (std::string(c.name) == "never started") {
        h.consumer = Drain(h.sub, h.received);
      } else {
        h.Start();
      }
      c.reach(fake.get(), h);
      h.sub->Close();
      unstick.set_value();
      EXPECT_TRUE(h.consumer->WaitReturned(5s)) << "Close did not end the stream";
      h.Stop();
      EXPECT_EQ(h.logs.All(), "");
      EXPECT_LE(h.received.Count(), 1u) << "messages were handed out after Close";
    }
  }
}

TEST(SubscriptionClose, ClosingTheClientEndsTheStream) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Harness h(FastOptions(server->Address()), Quick(200ms));
  h.Start();
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  h.client->Close();
  ASSERT_TRUE(h.consumer->WaitReturned(5s));
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 0)) << "the subscription connection stayed open";
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

// Closing at any moment of opening (dial, handshake, SUBSCRIBE) leaves no
// connection behind at the server.
TEST(SubscriptionClose, CloseAtAnyMomentLeavesNoConnectionBehind) {
  char tmpl[] = "/tmp/moatline-pubsub-pki-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto pki = testsupport::MakeTestPki(dir, {"IP:127.0.0.1"});
  ASSERT_TRUE(pki.ok()) << pki.error().Message();
  RedisServer::Config config;
  config.tls = true;
  config.tlsCert = pki->serverCert;
  config.tlsKey = pki->serverKey;
  config.tlsCa = pki->caCert;
  auto server = StartServer(config);
  ASSERT_TRUE(server);
  const char* old = ::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  ::setenv("SSL_CERT_FILE", pki->caCert.c_str(), 1);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    LogCapture logs;
    IoThread io;
    redis::Options o = FastOptions(tls ? server->TlsAddress() : server->Address());
    o.tls = tls;
    auto client = NewClient(o, io.io());
    ASSERT_TRUE(client);
    // How long one opening takes here (dial, handshake, SUBSCRIBE), to
    // spread the closes over it.
    auto opening = std::chrono::microseconds(0);
    {
      IoThread probeIo;
      auto probeClient = NewClient(o, probeIo.io());
      auto timeOpen = [](std::shared_ptr<redis::Client> c) -> asio::awaitable<int64_t> {
        auto t0 = Clock::now();
        auto conn = co_await c->OpenConnection();
        EXPECT_TRUE(conn.ok());
        co_return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      };
      auto took = probeIo.Run(timeOpen(probeClient));
      ASSERT_TRUE(took.has_value());
      opening = std::chrono::microseconds(*took + *took / 4);
      probeClient->Close();
    }
    constexpr int kRounds = 300;
    for (int i = 0; i < kRounds; ++i) {
      auto sub = Subscription::Create(client, {kChannel}, Quick(1ms));
      sub->Start();
      std::this_thread::sleep_for(opening * (i % 50) / 50);
      sub->Close();
      auto end = io.Run(sub->Receive(), 5s);
      ASSERT_TRUE(end.has_value());
      ASSERT_FALSE(end->has_value());
    }
    // Every subscription connection goes, even those closed in the middle
    // of their SUBSCRIBE.
    // (The only client left is the one asking.)
    EXPECT_TRUE(Eventually(
        [&] {
          auto list = server->Command({"client", "list"});
          return list.ok() && std::count(list->str.begin(), list->str.end(), '\n') == 1;
        },
        10s))
        << server->Command({"client", "list"})->str;
    client->Close();
    EXPECT_EQ(logs.All(), "");
  }
  if (saved.empty()) {
    ::unsetenv("SSL_CERT_FILE");
  } else {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(SubscriptionClose, SubscriptionOfAClosedClientEndsAtOnce) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Harness h(FastOptions(server->Address()), Quick(30s));
  h.client->Close();
  h.Start();
  ASSERT_TRUE(h.consumer->WaitReturned(5s));
  EXPECT_EQ(NumSub(*server, kChannel), 0);
  h.Stop();
  EXPECT_EQ(h.logs.All(), "");
}

TEST(SubscriptionClose, DestroyingTheHandleEndsTheSubscription) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  LogCapture logs;
  IoThread io;
  auto client = NewClient(FastOptions(server->Address()), io.io());
  {
    auto sub = Subscription::Create(client, {kChannel}, Quick(100ms));
    sub->Start();
    ASSERT_TRUE(WaitNumSub(*server, kChannel, 1));
  }
  ASSERT_TRUE(WaitNumSub(*server, kChannel, 0));
  client->Close();
  EXPECT_EQ(logs.All(), "");
}

// ---------------------------------------------------------------------------
// Many subscriptions on one client, each with its own connection.

TEST(SubscriptionDelivery, EverySubscriptionOfAClientGetsEachMessage) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  LogCapture logs;
  IoThread io;
  redis::Options o = FastOptions(server->Address());
  o.poolSize = 1;  // subscriptions are not counted in the pool
  auto client = NewClient(o, io.io());
  constexpr int kSubs = 5;
  std::vector<std::shared_ptr<Subscription>> subs;
  std::vector<std::unique_ptr<Received>> received;
  std::vector<std::unique_ptr<Consumer>> consumers;
  for (int i = 0; i < kSubs; ++i) {
    subs.push_back(Subscription::Create(client, {kChannel}, Quick(100ms)));
    received.push_back(std::make_unique<Received>());
    subs.back()->Start();
    consumers.push_back(Drain(subs.back(), *received.back()));
  }
  ASSERT_TRUE(WaitNumSub(*server, kChannel, kSubs));
  auto r = io.Run(client->Do(Context::Background(), {"publish", kChannel, "all"}), 10s);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->integer, kSubs);
  for (int i = 0; i < kSubs; ++i) {
    ASSERT_TRUE(received[i]->WaitFor(1));
    EXPECT_EQ(received[i]->Payloads(), std::vector<std::string>{"all"});
  }
  for (auto& s : subs) s->Close();
  consumers.clear();
  client->Close();
  EXPECT_EQ(logs.All(), "");
}

}  // namespace
}  // namespace moatline::pubsubtest
