// The connection handshake on the wire, recorded by the fake Redis peer:
// what each combination of the environment variables sends, the fall-backs
// after refused steps, and the opt-in state shared by a client's
// connections. Also the replies a real server can hardly be made to give
// (LOADING, READONLY) and push frames arriving around replies.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <thread>
#include <optional>

#include "internal/localdb/redis.h"
#include "platform/redis/client.h"
#include "platform/redis/errors.h"
#include "tests/integration/redis_test_util.h"
#include "tests/support/fake_redis.h"

namespace moatline::redis {
namespace {

using testing::FastOptions;
using testing::IoThread;
using testing::NewClient;
using testsupport::FakeRedis;
using Args = FakeRedis::Args;
using namespace std::chrono_literals;

// Each test starts a scripted fake Redis peer on TCP, drives a client or a single connection
// against it, then checks both the result the caller gets and what the peer recorded: commands per
// connection, connection count and closes. Handlers decide the answer to each command, so a test
// can refuse, delay or cut off one chosen step and leave the rest to the peer's default answers.
// Client work runs on the fixture's I/O thread while the test body waits for it. Connection
// indexes start at 0 in the order of opening, so a handler or a fresh peer must be in place before
// the client's first command.
const Args kSetName = {"client", "setinfo", "LIB-NAME", "moatline-redis"};
const Args kSetVer = {"client", "setinfo", "LIB-VER", "1.0.0"};

Args optIn(const std::string& type) {
  return {"client", "maint_notifications", "on", "moving-endpoint-type", type};
}

// Sets the five variables (the others unset) while alive.
class Environment {
 public:
  // Every one of the five is saved and cleared before any is set, so a value from the shell that
  // runs the tests cannot leak into a case. Names outside the five must not be passed: the
  // destructor would leave them set.
  explicit Environment(const std::map<std::string, std::string>& vars) {
    for (const char* n :
         {"REDIS_HOST", "REDIS_SSL", "REDIS_DATABASE", "REDIS_USER", "REDIS_PASSWORD"}) {
      // The value is copied into a std::string before unsetenv, because the pointer from getenv
      // need not stay valid after it. A variable that is set but empty is saved too, and comes
      // back as empty rather than unset.
      if (const char* old = ::getenv(n)) saved_[n] = old;
      ::unsetenv(n);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Environment() {
    // Clearing comes first because saved_ has no entry for a variable that was unset before;
    // restoring alone would leave the case's value behind.
    for (const char* n :
         {"REDIS_HOST", "REDIS_SSL", "REDIS_DATABASE", "REDIS_USER", "REDIS_PASSWORD"}) {
      ::unsetenv(n);
    }
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  // Holds only the variables that existed at construction; a missing key means "was unset".
  std::map<std::string, std::string> saved_;
};

// Owns the I/O thread and the fake peer. Members are destroyed in reverse order, so the peer goes
// away before the I/O thread, and a test's local clients go before both.
class HandshakeTest : public ::testing::Test {
 protected:
  // gtest runs this before each test, and the table-driven tests call it again for each case.
  // Assigning to fake then destroys the previous peer, so connection indexes, counts and the
  // handler start afresh.
  void SetUp() override {
    auto f = FakeRedis::StartTcp();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake = std::move(f.value());
  }

  // The client that the environment describes, aimed at the fake peer.
  std::shared_ptr<Client> clientFromEnvironment(std::map<std::string, std::string> vars) {
    // Overrides any host the caller gave, so a case cannot point the client elsewhere.
    vars["REDIS_HOST"] = fake->Address();
    // Lives until the function returns. The variables are read once, by the next call, and the
    // client gets the parsed options, so restoring the environment afterwards does not affect it.
    Environment env(vars);
    auto o = localdb::optionsFromEnvironment();
    EXPECT_TRUE(o.ok());
    // An ASSERT macro cannot be used in a function that returns a value, so a failed parse is
    // recorded by EXPECT and passed on as null, which the caller has to check.
    if (!o.ok()) return nullptr;
    Options options = o.value();
    // Only address, database, user, password and TLS come from the environment; every other
    // setting is the test default from FastOptions.
    Options fast = FastOptions(options.address);
    fast.db = options.db;
    fast.user = options.user;
    fast.password = options.password;
    fast.tls = options.tls;
    return NewClient(fast, io.io());
  }

  IoThread io;
  std::unique_ptr<FakeRedis> fake;
};

TEST_F(HandshakeTest, EachVariableCombinationSendsItsCommands) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Makes the peer answer HELLO with an unknown-command error, which forces the AUTH fall-back.
    bool refuseHello;
    std::vector<Args> want;  // connection 0, the PING included
  };
  const std::string ip = "internal-ip";
  // The rows fix the order too: login, SELECT, opt-in, the two SETINFO commands, then the caller's
  // PING. The database is sent as a parsed number, so "+3" and "003" both give "select 3", while 0
  // and -1 give no SELECT. With a password but no user, HELLO names "default", whereas the AUTH
  // after a refused HELLO carries the password alone.
  const Case cases[] = {
      {"nothing set", {}, false, {{"hello", "3"}, optIn(ip), kSetName, kSetVer, {"ping"}}},
      {"database +3",
       {{"REDIS_DATABASE", "+3"}},
       false,
       {{"hello", "3"}, {"select", "3"}, optIn(ip), kSetName, kSetVer, {"ping"}}},
      {"database 003",
       {{"REDIS_DATABASE", "003"}},
       false,
       {{"hello", "3"}, {"select", "3"}, optIn(ip), kSetName, kSetVer, {"ping"}}},
      {"database -1 selects nothing",
       {{"REDIS_DATABASE", "-1"}},
       false,
       {{"hello", "3"}, optIn(ip), kSetName, kSetVer, {"ping"}}},
      {"database 0 selects nothing",
       {{"REDIS_DATABASE", "0"}},
       false,
       {{"hello", "3"}, optIn(ip), kSetName, kSetVer, {"ping"}}},
      {"user without password never reaches the server",
       {{"REDIS_USER", "alice"}},
       false,
       {{"hello", "3"}, optIn(ip), kSetName, kSetVer, {"ping"}}},
      {"password alone logs in as default",
       {{"REDIS_PASSWORD", "s3cret"}},
       false,
       {{"hello", "3", "auth", "default", "s3cret"}, optIn(ip), kSetName, kSetVer, {"ping"}}},
      {"user and password",
       {{"REDIS_USER", "alice"}, {"REDIS_PASSWORD", "s3cret"}, {"REDIS_DATABASE", "7"}},
       false,
       {{"hello", "3", "auth", "alice", "s3cret"},
        {"select", "7"},
        optIn(ip),
        kSetName,
        kSetVer,
        {"ping"}}},
      {"refused HELLO, password alone: AUTH with the password only",
       {{"REDIS_PASSWORD", "s3cret"}},
       true,
       {{"hello", "3", "auth", "default", "s3cret"},
        {"auth", "s3cret"},
        optIn(ip),
        kSetName,
        kSetVer,
        {"ping"}}},
      {"refused HELLO, user and password",
       {{"REDIS_USER", "alice"}, {"REDIS_PASSWORD", "s3cret"}},
       true,
       {{"hello", "3", "auth", "alice", "s3cret"},
        {"auth", "alice", "s3cret"},
        optIn(ip),
        kSetName,
        kSetVer,
        {"ping"}}},
      {"refused HELLO without password: no AUTH",
       {{"REDIS_USER", "alice"}},
       true,
       {{"hello", "3"}, optIn(ip), kSetName, kSetVer, {"ping"}}},
      {"REDIS_SSL other than yes is plain TCP",
       {{"REDIS_SSL", "YES"}},
       false,
       {{"hello", "3"}, optIn(ip), kSetName, kSetVer, {"ping"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh fake peer per case: connection 0 is this client's
    if (c.refuseHello) {
      fake->SetHandler([](size_t, const Args& cmd) {
        if (cmd[0] == "hello") return FakeRedis::Action::Error("ERR unknown command 'hello'");
        return FakeRedis::Action::Default();
      });
    }
    auto client = clientFromEnvironment(c.env);
    ASSERT_NE(client, nullptr);
    auto r = io.Do(*client, {"ping"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->str, "PONG");
    // Compares the whole ordered list, so a missing, extra or misplaced command fails the case,
    // not just a wrong argument.
    EXPECT_EQ(fake->Commands(0), c.want);
    // A refused HELLO must be followed by the fall-back on the same connection, not by a new one.
    EXPECT_EQ(fake->ConnectionCount(), 1u);
    client->Close();
  }
}

// Refusing HELLO is not an error for the caller: the connection opens, reports that it does not
// speak RESP3, and ordinary commands still work.
TEST_F(HandshakeTest, RefusedHelloKeepsTheDefaultProtocol) {
  fake->SetHandler([](size_t, const Args& cmd) {
    if (cmd[0] == "hello") return FakeRedis::Action::Error("ERR unknown command 'hello'");
    return FakeRedis::Action::Default();
  });
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  auto conn = io.Run(client->OpenConnection());
  // Two layers are checked: an empty optional means Run gave up waiting, while a filled one may
  // still hold the client's own error.
  ASSERT_TRUE(conn && conn->ok()) << (conn ? conn->error().Message() : "");
  EXPECT_FALSE((*conn).value()->Resp3());
  auto r = io.Do(*client, {"ping"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->str, "PONG");
}

// The refusal is remembered by the client, not by the connection: connection 0 sends the opt-in
// and is refused, and connection 1 goes straight from HELLO to SETINFO.
TEST_F(HandshakeTest, RejectedOptInIsNeverSentAgain) {
  fake->SetHandler([](size_t, const Args& cmd) {
    // The size test must come first, since commands such as PING have a single element and cmd[1]
    // would be out of range.
    if (cmd.size() > 1 && cmd[0] == "client" && cmd[1] == "maint_notifications") {
      return FakeRedis::Action::Error("ERR unknown subcommand 'maint_notifications'");
    }
    return FakeRedis::Action::Default();
  });
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  ASSERT_TRUE(io.Do(*client, {"ping"}).ok());
  // A second connection, outside the pool, skips the step.
  auto conn = io.Run(client->OpenConnection());
  ASSERT_TRUE(conn && conn->ok()) << (conn ? conn->error().Message() : "");
  EXPECT_EQ(fake->Commands(0),
            (std::vector<Args>{{"hello", "3"}, optIn("internal-ip"), kSetName, kSetVer, {"ping"}}));
  ASSERT_TRUE(fake->WaitForConnections(2));
  EXPECT_EQ(fake->Commands(1), (std::vector<Args>{{"hello", "3"}, kSetName, kSetVer}));
}

// The counterpart of the previous test. The same kind of refusal is tolerated while the client has
// not had the opt-in accepted, but is fatal to a new connection once an earlier one has.
TEST_F(HandshakeTest, OptInRefusedAfterItWasOnFailsTheConnection) {
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  ASSERT_TRUE(io.Do(*client, {"ping"}).ok());  // the opt-in is on now
  // Installed only after the first PING, so connection 0 gets the default answer to its opt-in and
  // only connection 1 sees the refusal.
  fake->SetHandler([](size_t, const Args& cmd) {
    if (cmd.size() > 1 && cmd[0] == "client" && cmd[1] == "maint_notifications") {
      return FakeRedis::Action::Error("ERR maintenance notifications are off");
    }
    return FakeRedis::Action::Default();
  });
  auto conn = io.Run(client->OpenConnection());
  ASSERT_TRUE(conn.has_value());
  ASSERT_FALSE(conn->ok());
  EXPECT_EQ(conn->error().Message(), "ERR maintenance notifications are off");
  ASSERT_TRUE(fake->WaitForClosed(1));
}

TEST_F(HandshakeTest, RejectedSetInfoStillPassesTheHandshake) {
  fake->SetHandler([](size_t, const Args& cmd) {
    if (cmd.size() > 1 && cmd[0] == "client" && cmd[1] == "setinfo") {
      return FakeRedis::Action::Error("ERR unknown subcommand 'setinfo'. Try CLIENT HELP.");
    }
    return FakeRedis::Action::Default();
  });
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  auto r = io.Do(*client, {"ping"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Looks at the last command only, so the test does not fix how many SETINFO commands are sent
  // once the first is refused.
  EXPECT_EQ(fake->Commands(0).back(), Args{"ping"});
  EXPECT_EQ(fake->ConnectionCount(), 1u);
}

TEST_F(HandshakeTest, RefusedLoginShowsTheServerTextAloneAndIsNotRetried) {
  fake->SetHandler([](size_t, const Args& cmd) {
    // Both ways of logging in are refused with the same text, so the expected message holds
    // whether the client stops at HELLO or goes on to AUTH.
    if (cmd[0] == "hello" || cmd[0] == "auth") {
      return FakeRedis::Action::Error(
          "WRONGPASS invalid username-password pair or user is disabled.");
    }
    return FakeRedis::Action::Default();
  });
  Options o = FastOptions(fake->Address());
  o.password = "wrong";
  auto client = NewClient(o, io.io());
  auto r = io.Do(*client, {"ping"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "WRONGPASS invalid username-password pair or user is disabled.");
  EXPECT_EQ(fake->ConnectionCount(), 1u);
  EXPECT_EQ(client->Stats().retries, 0u);
  ASSERT_TRUE(fake->WaitForClosed(0));
}

TEST_F(HandshakeTest, StepFailuresEndTheConnectionAtThatStep) {
  // The server stops answering, or closes, at handshake step n: the
  // handshake fails there and sends nothing after it. A silent server is a
  // time-out while getting a connection (not retried); a closing one is an
  // end of stream (retried).
  struct Step {
    const char* name;
    // Picks the command at which the peer misbehaves. For "setinfo" it matches the first of the
    // two, so the handshake stops at LIB-NAME.
    std::function<bool(const Args&)> at;
  };
  const Step steps[] = {
      {"hello", [](const Args& c) { return c[0] == "hello"; }},
      {"select", [](const Args& c) { return c[0] == "select"; }},
      {"opt-in", [](const Args& c) { return c.size() > 1 && c[1] == "maint_notifications"; }},
      {"setinfo", [](const Args& c) { return c.size() > 1 && c[1] == "setinfo"; }},
  };
  for (const Step& s : steps) {
    for (bool silent : {true, false}) {
      SCOPED_TRACE(std::string(s.name) + (silent ? " silent" : " closed"));
      SetUp();
      // Holds s by reference, which is fine because the steps array outlives every peer and client
      // that this loop uses.
      fake->SetHandler([&s, silent](size_t, const Args& cmd) {
        if (s.at(cmd)) return silent ? FakeRedis::Action::Silent() : FakeRedis::Action::Close();
        return FakeRedis::Action::Default();
      });
      Options o = FastOptions(fake->Address());
      // A non-zero database is needed for SELECT to be sent at all; with 0 the "select" row would
      // never trigger.
      o.db = 2;
      o.readTimeout = 100ms;
      o.maxAttempts = 3;
      auto client = NewClient(o, io.io());
      auto r = io.Do(*client, {"ping"});
      ASSERT_FALSE(r.ok());
      if (silent) {
        EXPECT_EQ(r.error().Code(), make_error_code(Errc::kConnectTimeout));
        EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos);
        EXPECT_EQ(fake->ConnectionCount(), 1u) << "a time-out is not retried";
      } else {
        EXPECT_EQ(r.error().Message(), "EOF");
        // With maxAttempts at 3, each attempt opens its own connection and loses it at the same
        // step, which makes three.
        EXPECT_EQ(fake->ConnectionCount(), 3u) << "an end of stream is retried";
      }
      // Looks across all connections: the caller's command must not go out on a connection whose
      // handshake did not finish.
      for (const auto& got : fake->AllCommands()) EXPECT_NE(got.command, Args{"ping"});
      client->Close();
    }
  }
}

// Shows which error replies are retried by their text. Note that two "ERR" replies fall on
// different sides: "max number of clients reached" is retried, "unknown command" is not, so the
// prefix alone does not decide.
TEST_F(HandshakeTest, RetriedErrorRepliesAreRetriedOthersAreNot) {
  struct Case {
    const char* reply;
    bool retried;
    bool newConnection;  // the connection is closed after this reply
  };
  const Case cases[] = {
      {"LOADING Redis is loading the dataset in memory", true, false},
      {"READONLY You can't write against a read only replica.", true, true},
      {"TRYAGAIN Multiple keys request during rehashing of slot", true, false},
      {"CLUSTERDOWN The cluster is down", true, false},
      {"MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.", true,
       false},
      {"NOREPLICAS Not enough good replicas to write.", true, false},
      {"ERR max number of clients reached", true, false},
      {"ERR unknown command 'get'", false, false},
      {"NOPERM this user has no permissions to run the 'get' command", false, false},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    SetUp();
    // Two refusals, then the value.
    auto gets = std::make_shared<int>(0);
    std::string reply = c.reply;
    fake->SetHandler([gets, reply](size_t, const Args& cmd) {
      if (cmd[0] != "get") return FakeRedis::Action::Default();
      // The count goes up before the test, so GETs 1 and 2 are refused and GET 3 gets the value. A
      // retried case therefore ends with 3 GETs and 2 retries.
      if (++*gets <= 2) return FakeRedis::Action::Error(reply);
      return FakeRedis::Action::Reply("$5\r\nvalue\r\n");
    });
    auto client = NewClient(FastOptions(fake->Address()), io.io());
    auto r = io.Do(*client, {"get", "k"});
    if (c.retried) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->str, "value");
      EXPECT_EQ(*gets, 3);
      EXPECT_EQ(client->Stats().retries, 2u);
      // READONLY closes the connection after each of the two refusals, so the three GETs use three
      // connections; the other retried replies keep using the first.
      EXPECT_EQ(fake->ConnectionCount(), c.newConnection ? 3u : 1u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.reply);
      EXPECT_EQ(*gets, 1);
      EXPECT_EQ(client->Stats().retries, 0u);
      // An error reply leaves the connection in the pool.
      ASSERT_TRUE(io.Do(*client, {"ping"}).ok());
      EXPECT_EQ(fake->ConnectionCount(), 1u);
    }
    client->Close();
  }
}

TEST_F(HandshakeTest, ErrorReplyLastingThroughEveryAttemptReturnsTheServerText) {
  fake->SetHandler([](size_t, const Args& cmd) {
    if (cmd[0] == "ping") return FakeRedis::Action::Error("LOADING Redis is loading");
    return FakeRedis::Action::Default();
  });
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  auto r = io.Do(*client, {"ping"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "LOADING Redis is loading");
  size_t pings = 0;
  for (const auto& got : fake->AllCommands()) pings += got.command == Args{"ping"};
  // One first attempt plus ten retries under the default settings of FastOptions. When they run
  // out, the caller gets the last server text unchanged.
  EXPECT_EQ(pings, 11u);
  EXPECT_EQ(client->Stats().retries, 10u);
}

TEST_F(HandshakeTest, PushFramesAreNeverTakenForReplies) {
  // Push frames before a reply, after it, and while the connection is idle.
  // (A MOVING frame would move the connection: redis_maintenance_test.)
  const std::string failingOver = FakeRedis::Push({"FAILING_OVER", "1", "10", "1"});
  const std::string message = FakeRedis::Push({"message", "blackhole", "x"});
  const std::string invalidate = FakeRedis::Push({"invalidate", "k"});
  fake->SetHandler([&](size_t, const Args& cmd) {
    if (cmd[0] == "get") {
      // On the wire this is FAILING_OVER, message, the one-byte value "v", then invalidate. The
      // client must skip two frames to find the reply and cope with a third that no command is
      // waiting for.
      return FakeRedis::Action::Reply("$1\r\nv\r\n").Before(failingOver + message).After(invalidate);
    }
    return FakeRedis::Action::Default();
  });
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  // Repeated on the same connection, so that a frame left over from one round would show up as a
  // wrong reply in the next.
  for (int i = 0; i < 3; ++i) {
    auto r = io.Do(*client, {"get", "k"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->type, resp::Type::BulkString);
    EXPECT_EQ(r->str, "v");
    // Frames that arrive while the connection lies idle.
    ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"FAILED_OVER", "2", "5"})));
    std::this_thread::sleep_for(20ms);
  }
  auto r = io.Do(*client, {"ping"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->str, "PONG");
  EXPECT_EQ(fake->ConnectionCount(), 1u);
  // Unread push frames must not make an idle connection count as stale, unlike the stray reply in
  // the next test.
  EXPECT_EQ(client->Stats().staleConns, 0u);
}

TEST_F(HandshakeTest, IdleConnectionHoldingAStrayReplyIsDiscarded) {
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  ASSERT_TRUE(io.Do(*client, {"ping"}).ok());
  // A reply nobody asked for: using the connection would return it for the
  // next command.
  ASSERT_TRUE(fake->Send(0, "+STRAY\r\n"));
  // Give the fake peer time to deliver it (the bytes must be there when
  // the connection is taken).
  std::this_thread::sleep_for(300ms);
  // ECHO with its own text shows a mix-up: on the first connection the answer would have been
  // "STRAY" instead of "mine".
  auto r = io.Do(*client, {"echo", "mine"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->str, "mine");
  // The idle connection is checked when it is taken from the pool, counted as stale and replaced,
  // all without an error for the caller.
  EXPECT_EQ(client->Stats().staleConns, 1u);
  EXPECT_EQ(fake->ConnectionCount(), 2u);
}

TEST_F(HandshakeTest, ReplyFollowedByAnUnaskedValueClosesTheConnection) {
  // The stray value comes in the same write as the reply: the connection is
  // closed when it goes back, not kept out of step.
  fake->SetHandler([](size_t, const Args& cmd) {
    if (cmd[0] == "ping") return FakeRedis::Action::Default().After("+STRAY\r\n");
    return FakeRedis::Action::Default();
  });
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  ASSERT_TRUE(io.Do(*client, {"ping"}).ok());
  // The PING itself succeeds, yet the pool is empty afterwards: the surplus value is noticed when
  // the connection is given back, before another command can take it.
  EXPECT_EQ(client->Stats().totalConns, 0u);
  auto r = io.Do(*client, {"echo", "mine"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->str, "mine");
  EXPECT_EQ(fake->ConnectionCount(), 2u);
  EXPECT_TRUE(fake->WaitForClosed(0));
}

TEST_F(HandshakeTest, ConnectionReadsReturnPubSubPushFramesWhenAsked) {
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  auto opened = io.Run(client->OpenConnection());
  ASSERT_TRUE(opened && opened->ok());
  // Ownership moves to the test. This connection is outside the pool, so the raw writes and reads
  // below do not compete with pooled commands.
  std::unique_ptr<Connection> conn = std::move(opened->value());
  EXPECT_TRUE(conn->Resp3());
  EXPECT_EQ(conn->RemoteAddress(), fake->Address());
  std::string subscribe;
  resp::AppendCommand(subscribe, {"subscribe", "blackhole"});
  auto w = io.Run(conn->Write(subscribe, 1s));
  ASSERT_TRUE(w && w->ok());
  // Under RESP3 the SUBSCRIBE confirmation is itself a push frame, so a read that skips push
  // frames would not return it; kPush asks for it.
  auto confirm = io.Run(conn->Read(1s, ReadMode::kPush));
  ASSERT_TRUE(confirm && confirm->ok()) << (confirm ? confirm->error().Message() : "");
  EXPECT_EQ((*confirm)->type, resp::Type::Push);
  EXPECT_EQ((*confirm)->elements.at(0).str, "subscribe");
  // Three frames in one write, of which only the last belongs to pub/sub. The next read must pass
  // over MOVING and invalidate and return the message.
  ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"MOVING", "1", "2"}) +
                                FakeRedis::Push({"invalidate", "k"}) +
                                FakeRedis::Push({"message", "blackhole", "203.0.113.7"})));
  // No time-out is given, so the read waits as long as it takes for a pub/sub frame.
  auto msg = io.Run(conn->Read(std::nullopt, ReadMode::kPush));
  ASSERT_TRUE(msg && msg->ok());
  ASSERT_EQ((*msg)->elements.size(), 3u);
  EXPECT_EQ((*msg)->elements[0].str, "message");
  EXPECT_EQ((*msg)->elements[2].str, "203.0.113.7");
  EXPECT_FALSE(conn->Broken());
  EXPECT_FALSE(conn->MarkedUnusable());
}

TEST_F(HandshakeTest, ClosingAConnectionEndsAPendingReadAtOnce) {
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  auto opened = io.Run(client->OpenConnection());
  ASSERT_TRUE(opened && opened->ok());
  // Shared, because the posted closing task holds its own reference and the test still inspects
  // the connection afterwards.
  std::shared_ptr<Connection> conn(std::move(opened->value()));
  // A read without time-out waits for ever; closing it from another task
  // ends it with "use of closed network connection".
  auto pending = io.Spawn(conn->Read(std::nullopt, ReadMode::kPush));
  // Gives the read time to start waiting, so that Close meets a pending read rather than one that
  // has not begun.
  std::this_thread::sleep_for(50ms);
  // Posted to the I/O context instead of called here, so that Close does not run on the test's
  // thread while the read is in progress.
  asio::post(io.io(), [conn] { conn->Close(); });
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  Result<resp::Value> r = *pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), make_error_code(Errc::kConnClosed));
  EXPECT_NE(r.error().Message().find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_TRUE(conn->Broken());
  ASSERT_TRUE(fake->WaitForClosed(0));
}

// Unlike a time-out during the handshake, a time-out while waiting for a command's reply is
// retried. The first connection is dropped, since a late reply on it could be taken for the next
// command's.
TEST_F(HandshakeTest, ReadTimeOutIsRetriedOnAnotherConnection) {
  auto pings = std::make_shared<int>(0);
  fake->SetHandler([pings](size_t, const Args& cmd) {
    // Only PINGs are counted: the first gets no answer, the second gets the default PONG.
    if (cmd[0] == "ping" && ++*pings == 1) return FakeRedis::Action::Silent();
    return FakeRedis::Action::Default();
  });
  Options o = FastOptions(fake->Address());
  o.readTimeout = 100ms;
  auto client = NewClient(o, io.io());
  auto r = io.Do(*client, {"ping"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*pings, 2);
  EXPECT_EQ(fake->ConnectionCount(), 2u);
  EXPECT_TRUE(fake->WaitForClosed(0)) << "the timed-out connection is closed";
}

TEST_F(HandshakeTest, ReplyDrippingPastTheReadTimeOutIsRetriedOnAnotherConnection) {
  // The first PUBLISH is answered one byte at a time, each byte well within
  // the read time-out of the one before but the whole reply not: the
  // time-out covers the whole reply, so the attempt fails and the command
  // is written again on a new connection.
  auto publishes = std::make_shared<std::atomic<int>>(0);
  fake->SetHandler([publishes](size_t, const Args& cmd) {
    if (cmd[0] == "publish" && ++*publishes == 1) return FakeRedis::Action::Silent();
    return FakeRedis::Action::Default();
  });
  Options o = FastOptions(fake->Address());
  o.readTimeout = 400ms;
  o.maxAttempts = 2;
  auto client = NewClient(o, io.io());
  std::thread drip([this, publishes] {
    // Waits up to 2 s (200 times 10 ms) for the first PUBLISH, so the bytes are not sent during
    // the handshake.
    for (int i = 0; i < 200 && publishes->load() == 0; ++i) std::this_thread::sleep_for(10ms);
    // The four bytes leave at about 150, 300, 450 and 600 ms. Each gap is below the 400 ms
    // time-out, but the third byte is already past it, so a timer restarted on each byte would
    // wrongly let the reply through.
    for (char b : std::string(":1\r\n")) {
      std::this_thread::sleep_for(150ms);
      // Sending fails once the client has closed the connection, which ends the drip early.
      if (!fake->Send(0, std::string(1, b))) break;
    }
  });
  auto r = io.Do(*client, {"publish", "blackhole", "203.0.113.7"});
  // Joined before any ASSERT can return from the test, since destroying a thread that is still
  // joinable ends the process.
  drip.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->integer, 1);
  // The integer alone proves little, as the dripped reply also spells 1; two PUBLISHes on two
  // connections show that the retry took place.
  EXPECT_EQ(publishes->load(), 2);
  EXPECT_EQ(fake->ConnectionCount(), 2u);
  EXPECT_TRUE(fake->WaitForClosed(0)) << "the timed-out connection is closed";
}

TEST_F(HandshakeTest, EmptyCommandFailsWithoutReachingTheServer) {
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  auto r = io.Do(*client, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "redis: empty command");
  // The empty argument list is rejected before a connection is opened, so the peer sees nothing at
  // all.
  EXPECT_EQ(fake->ConnectionCount(), 0u);
}

// After Close, both ways in, Do and OpenConnection, fail with the same message, and the connection
// left idle by the first PING is closed too.
TEST_F(HandshakeTest, ClosedClientRefusesCommands) {
  auto client = NewClient(FastOptions(fake->Address()), io.io());
  ASSERT_TRUE(io.Do(*client, {"ping"}).ok());
  client->Close();
  EXPECT_TRUE(client->IsClosed());
  auto r = io.Do(*client, {"ping"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "redis: client is closed");
  auto c = io.Run(client->OpenConnection());
  ASSERT_TRUE(c && !c->ok());
  EXPECT_EQ(c->error().Message(), "redis: client is closed");
  EXPECT_TRUE(fake->WaitForClosed(0)) << "idle connections close with the client";
}

}  // namespace
}  // namespace moatline::redis
