#include "tests/support/fake_redis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/resp/resp.h"

namespace moatline::testsupport {
namespace {

using namespace std::chrono_literals;
using Action = FakeRedis::Action;
using Args = FakeRedis::Args;

// A blocking RESP client with bounded reads.
class Client {
 public:
  explicit Client(const std::string& address) {
    if (!address.empty() && address[0] == '/') {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, address.data(), address.size());
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + address.find(':') + 1)));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }

  bool Connected() const { return connected_; }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Send(std::initializer_list<std::string_view> args) { Write(resp::Command(args)); }

  // The next value, or nullopt when none came within `timeout` or the
  // stream ended (then Ended() and Error() tell how).
  std::optional<resp::Value> Read(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto next = reader_.Next();
      if (!next.ok()) {
        ADD_FAILURE() << next.error().Message();
        return std::nullopt;
      }
      if (next.value()) return std::move(next).value();
      if (ended_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        reader_.Feed(std::string_view(buf, static_cast<size_t>(n)));
      } else {
        ended_ = true;
        error_ = n < 0 ? errno : 0;
      }
    }
  }

  // Sends `args` and reads the answer.
  std::string Call(std::initializer_list<std::string_view> args) {
    Send(args);
    auto v = Read();
    return v ? resp::ToString(*v) : "(no answer)";
  }

  // Reads until the stream ends, at most `timeout`; true when it ended.
  bool WaitEnded(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
      auto v = Read(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (v) ADD_FAILURE() << "unexpected value " << resp::DebugString(*v);
    }
    return ended_;
  }
  bool Ended() const { return ended_; }
  // errno of the failed read that ended the stream; 0 for an orderly end.
  int Error() const { return error_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  int error_ = 0;
  resp::Reader reader_;
};

std::unique_ptr<FakeRedis> StartTcp() {
  auto f = FakeRedis::StartTcp();
  EXPECT_TRUE(f.ok()) << f.error().Message();
  return f.ok() ? std::move(f).value() : nullptr;
}

TEST(FakeRedis, BuiltinAnswersOfASmallRedis) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  EXPECT_NE(fake->Port(), 0);
  EXPECT_EQ(fake->Address(), "127.0.0.1:" + std::to_string(fake->Port()));
  Client c(fake->Address());
  ASSERT_TRUE(c.Connected());
  struct Case {
    std::vector<std::string_view> command;
    std::string answer;
  } cases[] = {
      {{"hello", "3", "auth", "default", "secret"},
       "{server: redis, version: 7.2.4, proto: (integer) 3, id: (integer) 1, mode: standalone, "
       "role: master, modules: []}"},
      {{"auth", "secret"}, "OK"},
      {{"select", "3"}, "OK"},
      {{"client", "maint_notifications", "on", "moving-endpoint-type", "internal-fqdn"}, "OK"},
      {{"CLIENT", "SETINFO", "LIB-NAME", "moatline"}, "OK"},
      {{"ping"}, "PONG"},
      {{"PING", "hi"}, "hi"},
      {{"echo", "a\r\nb"}, "a\r\nb"},
      {{"publish", "blackhole", "203.0.113.7"}, "(integer) 1"},
      {{"flushall"}, "ERR unknown command 'flushall'"},
  };
  std::vector<Args> sent;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command[0]);
    std::string wire;
    std::vector<std::string> args(k.command.begin(), k.command.end());
    resp::AppendCommand(wire, args);
    c.Write(wire);
    auto v = c.Read();
    ASSERT_TRUE(v);
    EXPECT_EQ(resp::ToString(*v), k.answer);
    sent.push_back(args);
  }
  EXPECT_EQ(fake->Commands(0), sent);
  EXPECT_EQ(fake->ConnectionCount(), 1u);
  EXPECT_EQ(fake->CommandCount(), sent.size());
  EXPECT_EQ(fake->BadInputCount(), 0u);
}

TEST(FakeRedis, AnswersFollowTheProtocolChosenByHello) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  struct Case {
    const char* name;
    std::vector<std::string_view> hello;  // empty: no HELLO at all
    std::string helloAnswer;
    std::string subscribe;  // DebugString of the two confirmations
    std::string ping;
  } cases[] = {
      {"resp2 without hello",
       {},
       "",
       R"(array(3)[bulk "subscribe", bulk "a", int 1] array(3)[bulk "subscribe", bulk "b", int 2])",
       R"(array(2)[bulk "pong", bulk ""])"},
      {"hello 2",
       {"hello", "2"},
       "array(14)",
       R"(array(3)[bulk "subscribe", bulk "a", int 1] array(3)[bulk "subscribe", bulk "b", int 2])",
       R"(array(2)[bulk "pong", bulk ""])"},
      {"hello 3",
       {"hello", "3"},
       "map(7)",
       R"(push(3)[bulk "subscribe", bulk "a", int 1] push(3)[bulk "subscribe", bulk "b", int 2])",
       R"(simple "PONG")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(fake->Address());
    if (!k.hello.empty()) {
      std::string wire;
      resp::AppendCommand(wire, std::vector<std::string>(k.hello.begin(), k.hello.end()));
      c.Write(wire);
      auto v = c.Read();
      ASSERT_TRUE(v);
      EXPECT_EQ(resp::DebugString(*v).substr(0, k.helloAnswer.size()), k.helloAnswer);
    }
    c.Send({"subscribe", "a", "b"});
    auto s1 = c.Read();
    auto s2 = c.Read();
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(resp::DebugString(*s1) + " " + resp::DebugString(*s2), k.subscribe);
    c.Send({"ping"});
    auto p = c.Read();
    ASSERT_TRUE(p);
    EXPECT_EQ(resp::DebugString(*p), k.ping);
  }
}

TEST(FakeRedis, RefusesAnUnknownProtocolVersion) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  Client c(fake->Address());
  EXPECT_EQ(c.Call({"hello", "4"}), "NOPROTO unsupported protocol version");
  // The connection keeps its protocol.
  EXPECT_EQ(c.Call({"ping"}), "PONG");
}

TEST(FakeRedis, ScriptedAnswers) {
  struct Case {
    const char* name;
    Action action;
    std::vector<std::string> values;  // DebugString of what the client reads
  } cases[] = {
      {"raw reply", Action::Reply("+QUEUED\r\n"), {R"(simple "QUEUED")"}},
      {"two values at once", Action::Reply(":1\r\n:2\r\n"), {"int 1", "int 2"}},
      {"error reply",
       Action::Error("LOADING Redis is loading the dataset in memory"),
       {R"(error "LOADING Redis is loading the dataset in memory")"}},
      {"push before the built-in answer",
       Action::Default().Before(FakeRedis::Push({"MIGRATING", "7", "15"})),
       {R"(push(3)[bulk "MIGRATING", bulk "7", bulk "15"])", R"(simple "PONG")"}},
      {"bytes after a raw reply",
       Action::Reply("+OK\r\n").After(FakeRedis::Array({"message", "blackhole", "x"})),
       {R"(simple "OK")", R"(array(3)[bulk "message", bulk "blackhole", bulk "x"])"}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto fake = StartTcp();
    ASSERT_TRUE(fake);
    fake->SetHandler([&k](size_t, const Args&) { return k.action; });
    Client c(fake->Address());
    c.Send({"ping"});
    for (const auto& want : k.values) {
      auto v = c.Read();
      ASSERT_TRUE(v);
      EXPECT_EQ(resp::DebugString(*v), want);
    }
    EXPECT_FALSE(c.Read(50ms));
    EXPECT_TRUE(fake->IsOpen(0));
  }
}

TEST(FakeRedis, HandlerSeesConnectionAndCommandAndMayFallBack) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  std::vector<std::pair<size_t, Args>> seen;
  fake->SetHandler([&](size_t conn, const Args& cmd) {
    seen.emplace_back(conn, cmd);
    if (cmd[0] == "hello") return Action::Error("ERR unknown command 'hello'");
    return Action::Default();
  });
  Client a(fake->Address());
  EXPECT_EQ(a.Call({"hello", "3"}), "ERR unknown command 'hello'");
  Client b(fake->Address());
  EXPECT_EQ(b.Call({"auth", "pw"}), "OK");
  EXPECT_EQ(a.Call({"ping"}), "PONG");
  ASSERT_TRUE(fake->WaitForCommands(3));
  std::vector<std::pair<size_t, Args>> want = {
      {0, {"hello", "3"}}, {1, {"auth", "pw"}}, {0, {"ping"}}};
  EXPECT_EQ(seen, want);
  // An empty handler restores the built-in answers.
  fake->SetHandler(nullptr);
  EXPECT_EQ(b.Call({"hello", "3"}).substr(0, 14), "{server: redis");
}

TEST(FakeRedis, RecordsCommandsPerConnectionInOrder) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  Client a(fake->Address());
  ASSERT_TRUE(fake->WaitForConnections(1));
  Client b(fake->Address());
  ASSERT_TRUE(fake->WaitForConnections(2));
  a.Send({"ping", "1"});
  ASSERT_TRUE(a.Read());
  b.Send({"ping", "2"});
  ASSERT_TRUE(b.Read());
  a.Send({"ping", "3"});
  ASSERT_TRUE(a.Read());
  EXPECT_EQ(fake->Commands(0), (std::vector<Args>{{"ping", "1"}, {"ping", "3"}}));
  EXPECT_EQ(fake->Commands(1), (std::vector<Args>{{"ping", "2"}}));
  EXPECT_TRUE(fake->Commands(2).empty());
  auto all = fake->AllCommands();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].conn, 0u);
  EXPECT_EQ(all[1].conn, 1u);
  EXPECT_EQ(all[1].command, (Args{"ping", "2"}));
  EXPECT_EQ(all[2].conn, 0u);
}

TEST(FakeRedis, PipelinedCommandsAreAnsweredInOrder) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  Client c(fake->Address());
  std::string wire;
  const int n = 2000;
  for (int i = 0; i < n; ++i) resp::AppendCommand(wire, {"echo", std::to_string(i)});
  c.Write(wire);
  ASSERT_TRUE(fake->WaitForCommands(n));
  for (int i = 0; i < n; ++i) {
    auto v = c.Read();
    ASSERT_TRUE(v);
    ASSERT_EQ(v->str, std::to_string(i));
  }
  EXPECT_EQ(fake->Commands(0).size(), static_cast<size_t>(n));
}

TEST(FakeRedis, SilentLeavesTheCommandUnansweredUntilBytesAreSent) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  fake->SetHandler([](size_t, const Args& cmd) {
    return cmd[0] == "ping" ? Action::Silent() : Action::Default();
  });
  Client c(fake->Address());
  c.Send({"ping"});
  ASSERT_TRUE(fake->WaitForCommands(1));
  EXPECT_FALSE(c.Read(100ms));
  EXPECT_FALSE(c.Ended());
  EXPECT_TRUE(fake->Send(0, "+LATE\r\n"));
  auto v = c.Read();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str, "LATE");
  EXPECT_FALSE(fake->Send(1, "+nobody\r\n"));
}

TEST(FakeRedis, SendDeliversPushFramesAtAnyTime) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  Client c(fake->Address());
  EXPECT_EQ(c.Call({"hello", "3"}).substr(0, 1), "{");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fake->Send(0, FakeRedis::Push({"message", "blackhole", std::to_string(i)})));
  }
  for (int i = 0; i < 3; ++i) {
    auto v = c.Read();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, resp::Type::Push);
    EXPECT_EQ(resp::ToString(*v), "[message blackhole " + std::to_string(i) + "]");
  }
}

TEST(FakeRedis, HandlerMayCallTheServer) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  FakeRedis* f = fake.get();
  fake->SetHandler([f](size_t conn, const Args&) {
    // Runs on the server thread with no lock held.
    EXPECT_EQ(f->Commands(conn).size(), f->CommandCount());
    EXPECT_TRUE(f->Send(conn, FakeRedis::Push({"early"})));
    return Action::Default();
  });
  Client c(fake->Address());
  c.Send({"ping"});
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(resp::ToString(*first), "[early]");
  EXPECT_EQ(resp::ToString(*second), "PONG");
}

TEST(FakeRedis, CloseAndResetEndTheConnection) {
  struct Case {
    const char* name;
    Action action;
    std::vector<std::string> values;  // read before the end
    int error;                        // errno of the end: 0 for FIN
  } cases[] = {
      {"close", Action::Close(), {}, 0},
      {"reset", Action::Reset(), {}, ECONNRESET},
      {"reply then close", Action::Reply("+OK\r\n").ThenClose(), {"OK"}, 0},
      {"quit", Action::Default(), {"OK"}, 0},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto fake = StartTcp();
    ASSERT_TRUE(fake);
    fake->SetHandler([&k](size_t, const Args&) { return k.action; });
    Client c(fake->Address());
    // Commands behind the closing one are neither recorded nor answered.
    std::string wire = resp::Command({"quit"}) + resp::Command({"ping"});
    c.Write(wire);
    for (const auto& want : k.values) {
      auto v = c.Read();
      ASSERT_TRUE(v);
      EXPECT_EQ(resp::ToString(*v), want);
    }
    EXPECT_TRUE(c.WaitEnded());
    EXPECT_EQ(c.Error(), k.error);
    EXPECT_TRUE(fake->WaitForClosed(0));
    EXPECT_FALSE(fake->IsOpen(0));
    EXPECT_EQ(fake->Commands(0), (std::vector<Args>{{"quit"}}));
    EXPECT_FALSE(fake->Send(0, "+x\r\n"));
  }
}

TEST(FakeRedis, TestCanCloseOrResetAConnection) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  Client a(fake->Address());
  ASSERT_TRUE(fake->WaitForConnections(1));
  Client b(fake->Address());
  ASSERT_TRUE(fake->WaitForConnections(2));
  ASSERT_TRUE(fake->Send(0, "+bye\r\n"));
  fake->Close(0);
  auto v = a.Read();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str, "bye");
  EXPECT_TRUE(a.WaitEnded());
  EXPECT_EQ(a.Error(), 0);
  fake->Close(1, /*reset=*/true);
  EXPECT_TRUE(b.WaitEnded());
  EXPECT_EQ(b.Error(), ECONNRESET);
  EXPECT_TRUE(fake->WaitForClosed(1));
}

TEST(FakeRedis, CloseAllDropsEveryConnectionAndKeepsAccepting) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  Client a(fake->Address());
  Client b(fake->Address());
  ASSERT_TRUE(fake->WaitForConnections(2));
  fake->CloseAll();
  EXPECT_TRUE(a.WaitEnded());
  EXPECT_TRUE(b.WaitEnded());
  EXPECT_TRUE(fake->WaitForClosed(0));
  EXPECT_TRUE(fake->WaitForClosed(1));
  Client c(fake->Address());
  EXPECT_EQ(c.Call({"ping"}), "PONG");
  EXPECT_EQ(fake->ConnectionCount(), 3u);
}

TEST(FakeRedis, NotesAClientThatHangsUp) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  {
    Client c(fake->Address());
    EXPECT_EQ(c.Call({"ping"}), "PONG");
    EXPECT_TRUE(fake->IsOpen(0));
  }
  EXPECT_TRUE(fake->WaitForClosed(0));
}

TEST(FakeRedis, InputThatIsNotACommandClosesTheConnection) {
  for (std::string bad : {"PING\r\n", ":1\r\n", "*1\r\n:1\r\n", "*0\r\n"}) {
    SCOPED_TRACE(bad);
    auto fake = StartTcp();
    ASSERT_TRUE(fake);
    Client c(fake->Address());
    c.Write(bad);
    EXPECT_TRUE(c.WaitEnded());
    EXPECT_TRUE(fake->WaitForClosed(0));
    EXPECT_EQ(fake->BadInputCount(), 1u);
    EXPECT_EQ(fake->CommandCount(), 0u);
  }
}

TEST(FakeRedis, WaitsAreBounded) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  EXPECT_FALSE(fake->WaitForConnections(1, 50ms));
  EXPECT_FALSE(fake->WaitForCommands(1, 50ms));
  EXPECT_FALSE(fake->WaitForClosed(0, 50ms));
  EXPECT_FALSE(fake->IsOpen(0));
  EXPECT_TRUE(fake->Commands(0).empty());
}

TEST(FakeRedis, ServesAUnixSocket) {
  char dir[] = "/tmp/fake-redis-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/redis.sock";
  {
    auto f = FakeRedis::StartUnix(path);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    auto& fake = f.value();
    EXPECT_EQ(fake->Address(), path);
    EXPECT_EQ(fake->Port(), 0);
    Client c(path);
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(c.Call({"ping"}), "PONG");
    fake->Close(0, /*reset=*/true);
    EXPECT_TRUE(c.WaitEnded());
  }
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "socket file left behind";
  rmdir(dir);
}

TEST(FakeRedis, UnusableUnixPathIsAnError) {
  auto f = FakeRedis::StartUnix("/nonexistent-dir-for-fake-redis/redis.sock");
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().Message().find("bind"), std::string::npos);
  auto g = FakeRedis::StartUnix(std::string(200, 'x'));
  EXPECT_FALSE(g.ok());
}

TEST(FakeRedis, DestructorClosesClientsAndJoins) {
  auto fake = StartTcp();
  ASSERT_TRUE(fake);
  fake->SetHandler([](size_t, const Args&) { return Action::Silent(); });
  Client c(fake->Address());
  c.Send({"ping"});
  ASSERT_TRUE(fake->WaitForCommands(1));
  std::string address = fake->Address();
  fake.reset();
  EXPECT_TRUE(c.WaitEnded());
  Client late(address);
  EXPECT_FALSE(late.Connected());
}

}  // namespace
}  // namespace moatline::testsupport
