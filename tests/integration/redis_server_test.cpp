// The Redis client against a real redis-server started by each test: logins
// (ACL user, requirepass, wrong or missing password), SELECT, Unix sockets,
// TLS with certificates made at test time, retries through restarts, stalls
// and a full server, the command pool's limits, and the dial cycle.

#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "platform/redis/client.h"
#include "platform/redis/errors.h"
#include "platform/tls/tls.h"
#include "tests/integration/redis_test_util.h"

namespace moatline::redis {
namespace {

using namespace std::chrono_literals;
using testing::FastOptions;
using testing::IoThread;
using testing::NewClient;
using testsupport::RedisServer;

// A start that fails is recorded as a non-fatal failure and comes back as a null pointer, so a
// caller has to assert on the result before dereferencing it.
std::unique_ptr<RedisServer> startServer(RedisServer::Config config) {
  auto s = RedisServer::Start(std::move(config));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
  return s.ok() ? std::move(s.value()) : nullptr;
}

std::unique_ptr<RedisServer> startServer() { return startServer(RedisServer::Config()); }

// Gives -1 when the INFO field comes back empty, which keeps an absent field apart from a real
// zero. A value that does not begin with a number makes std::stoll throw.
int64_t infoNumber(const RedisServer& s, const std::string& field) {
  std::string v = s.Info(field);
  return v.empty() ? -1 : std::stoll(v);
}

// Captures the Redis client's log lines while alive.
class LogCapture {
 public:
  // The sink can be called on the I/O thread while the test thread reads, hence the mutex. It also
  // captures this, so the destructor has to replace it before the members go.
  LogCapture() {
    log::RedisClient().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Puts back the stderr writer, not whatever sink was set earlier, so two captures must not
  // overlap.
  ~LogCapture() { log::RedisClient().SetSink(log::WriteStderr); }
  // Returns a copy taken under the lock, so the caller can walk it while the client goes on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A TCP listener that never accepts: connections complete in the kernel and
// then hear nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, which makes bind pick a free port; getsockname
    // below writes the chosen one back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// "redis: YYYY/MM/DD hh:mm:ss <file>.cpp:<line>: <message>\n".
bool isClientLogLine(const std::string& line, const std::string& message) {
  // In this pattern '#' stands for one digit and every other character must match exactly. The
  // length check comes first so that the loop can index the line without running past its end.
  const std::string shape = "redis: ####/##/## ##:##:## ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                        : line[i] != shape[i]) {
      return false;
    }
  }
  size_t colon = line.find(".cpp:", shape.size());
  if (colon == std::string::npos) return false;
  // ".cpp:" is five characters long, so colon + 5 is where the source line number begins. For
  // "pool.cpp:41: x\n" the loop counts the digits 4 and 1 and leaves ": x\n" to be compared with
  // the message; with no digit at all the line is rejected.
  size_t i = colon + 5, digits = 0;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i, ++digits;
  return digits > 0 && line.substr(i) == ": " + message + "\n";
}

class RedisServerTest : public ::testing::Test {
 protected:
  // As a fixture member this outlives the clients and servers that a test body holds as locals, so
  // the context is still there while they are being destroyed.
  IoThread io;
};

TEST_F(RedisServerTest, AclUserLogsInWithHello) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  // A user made by ACL SETUSER starts disabled and without permissions: "on" enables it, ">" adds
  // a password, and the last three rules open all keys, channels and commands. Without them the
  // login or the WHOAMI below would be refused.
  auto set = server->Command({"acl", "setuser", "alice", "on", ">wonderland", "~*", "&*", "+@all"});
  ASSERT_TRUE(set.ok() && set->str == "OK");
  Options o = FastOptions(server->Address());
  o.user = "alice";
  o.password = "wonderland";
  auto client = NewClient(o, io.io());
  auto who = io.Do(*client, {"acl", "whoami"});
  ASSERT_TRUE(who.ok()) << who.error().Message();
  EXPECT_EQ(who->str, "alice");
  auto conn = io.Run(client->OpenConnection());
  ASSERT_TRUE(conn && conn->ok());
  // A connection changes to RESP3 only through HELLO, so this tells a HELLO login from a plain
  // AUTH, which would leave it at RESP2.
  EXPECT_TRUE(conn->value()->Resp3());
}

TEST_F(RedisServerTest, RequirePassLogsInAsDefault) {
  RedisServer::Config cfg;
  cfg.args = {"--requirepass", "s3cret"};
  // The password is given twice: the argument sets it in redis-server, and this field hands it to
  // the RedisServer helper.
  cfg.password = "s3cret";
  auto server = startServer(cfg);
  ASSERT_NE(server, nullptr);
  Options o = FastOptions(server->Address());
  o.password = "s3cret";
  auto client = NewClient(o, io.io());
  auto who = io.Do(*client, {"acl", "whoami"});
  ASSERT_TRUE(who.ok()) << who.error().Message();
  // The client names no user. requirepass sets the password of the built-in user "default", so
  // that is who the server reports.
  EXPECT_EQ(who->str, "default");
}

TEST_F(RedisServerTest, RefusedLoginsAreNotRetriedAndShowTheServerText) {
  struct Case {
    const char* name;
    std::string user, password;
    const char* text;
  };
  // The first case leaves the user empty and so tries the default user. An unknown user gets the
  // same text as a wrong password, while giving no credentials at all yields NOAUTH instead of
  // WRONGPASS.
  const Case cases[] = {
      {"wrong password", "", "wrong",
       "WRONGPASS invalid username-password pair or user is disabled."},
      {"unknown user", "mallory", "s3cret",
       "WRONGPASS invalid username-password pair or user is disabled."},
      {"password missing", "", "", "NOAUTH Authentication required."},
  };
  RedisServer::Config cfg;
  cfg.args = {"--requirepass", "s3cret"};
  cfg.password = "s3cret";
  auto server = startServer(cfg);
  ASSERT_NE(server, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = FastOptions(server->Address());
    o.user = c.user;
    o.password = c.password;
    auto client = NewClient(o, io.io());
    // This INFO has already counted its own connection. If it reads 5, the client's connection
    // makes 6 and the second INFO makes 7, a difference of 2; a retry on a new connection would
    // make it 3.
    int64_t before = infoNumber(*server, "total_connections_received");
    auto r = io.Do(*client, {"ping"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(client->Stats().retries, 0u);
    // One connection of the client, plus the one of this INFO.
    EXPECT_EQ(infoNumber(*server, "total_connections_received") - before, 2);
    client->Close();
  }
}

TEST_F(RedisServerTest, SelectsTheDatabase) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  Options o = FastOptions(server->Address());
  o.db = 5;
  auto client = NewClient(o, io.io());
  auto info = io.Do(*client, {"client", "info"});
  ASSERT_TRUE(info.ok()) << info.error().Message();
  // CLIENT INFO describes the connection that runs it, so this sees the database of the pooled
  // connection itself. The space after the number keeps db=5 from matching db=50.
  EXPECT_NE(info->str.find(" db=5 "), std::string::npos) << info->str;
  // A negative number selects nothing.
  o.db = -1;
  // NewClient takes the options by value, so changing o.db does not affect the first client. With
  // no SELECT sent, a new connection stays in database 0.
  auto other = NewClient(o, io.io());
  info = io.Do(*other, {"client", "info"});
  ASSERT_TRUE(info.ok());
  EXPECT_NE(info->str.find(" db=0 "), std::string::npos) << info->str;
}

TEST_F(RedisServerTest, DatabaseOutOfRangeFailsAtOnce) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  Options o = FastOptions(server->Address());
  // A redis-server has 16 databases by default, numbered 0 to 15, so 16 is the first number it
  // refuses.
  o.db = 16;
  auto client = NewClient(o, io.io());
  auto r = io.Do(*client, {"ping"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ERR DB index is out of range");
  EXPECT_EQ(client->Stats().retries, 0u);
}

TEST_F(RedisServerTest, ServesOverAUnixSocket) {
  RedisServer::Config cfg;
  cfg.unixSocket = true;
  auto server = startServer(cfg);
  ASSERT_NE(server, nullptr);
  auto client = NewClient(FastOptions(server->SocketPath()), io.io());
  // The whole path is the host part: it holds dots and no internal suffix.
  EXPECT_EQ(client->EndpointType(), "external-fqdn");
  // The value holds a space and a CRLF, the protocol's own line ending. It survives only if both
  // directions go by the bulk string's length and do not split at line ends.
  ASSERT_TRUE(io.Do(*client, {"set", "k", "v w\r\nx"}).ok());
  auto r = io.Do(*client, {"get", "k"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->str, "v w\r\nx");
}

TEST_F(RedisServerTest, SubscriptionConnectionReceivesPublishedMessages) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  auto client = NewClient(FastOptions(server->Address()), io.io());
  auto opened = io.Run(client->OpenConnection());
  ASSERT_TRUE(opened && opened->ok());
  // The test owns this connection from here on, and the PUBLISH below goes through the client on
  // another one.
  std::unique_ptr<Connection> conn = std::move(opened->value());
  EXPECT_EQ(conn->RemoteAddress(), server->Address());
  std::string subscribe;
  resp::AppendCommand(subscribe, {"subscribe", "blackhole"});
  ASSERT_TRUE(io.Run(conn->Write(subscribe, 1s))->ok());
  // The confirmation has to be read before publishing: it proves that the subscription is in
  // force. A message published earlier would reach nobody and PUBLISH would return 0. Under RESP3
  // it arrives as a push, hence the read mode.
  auto confirm = io.Run(conn->Read(2s, ReadMode::kPush));
  ASSERT_TRUE(confirm && confirm->ok());
  EXPECT_EQ((*confirm)->elements.at(0).str, "subscribe");
  auto n = io.Do(*client, {"publish", "blackhole", "203.0.113.7"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->integer, 1);
  // No time-out is passed to this read; the wait is bounded by io.Run, 20 s by default.
  auto msg = io.Run(conn->Read(std::nullopt, ReadMode::kPush));
  ASSERT_TRUE(msg && msg->ok());
  EXPECT_EQ((*msg)->type, resp::Type::Push);
  // A published message is a push of three elements: the kind, the channel and the payload, so the
  // payload is at index 2.
  ASSERT_EQ((*msg)->elements.size(), 3u);
  EXPECT_EQ((*msg)->elements[2].str, "203.0.113.7");
}

// TLS: a CA and server certificates made with openssl for this test.
class RedisTlsTest : public RedisServerTest {
 protected:
  // Runs once for the suite, so the certificates are shared by its tests. The "good" certificate
  // names the hosts the tests dial; the "other" one names hosts they do not, so dialling a server
  // that presents it must fail the name check.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/moatline-pki-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto good = testsupport::MakeTestPki(dir_, {"DNS:localhost", "IP:127.0.0.1"}, "good");
    ASSERT_TRUE(good.ok()) << good.error().Message();
    good_ = new testsupport::TestPki(good.value());
    auto other = testsupport::MakeTestPki(dir_, {"DNS:redis.example.com", "IP:10.9.9.9"}, "other");
    ASSERT_TRUE(other.ok()) << other.error().Message();
    other_ = new testsupport::TestPki(other.value());
  }
  static void TearDownTestSuite() {
    delete good_;
    delete other_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    // Saved before the assertion because gtest calls TearDown even after a fatal failure in SetUp.
    // An unset variable and an empty one are both stored as "" and restored by unsetting.
    const char* old = ::getenv("SSL_CERT_FILE");
    savedCertFile_ = old ? old : "";
    ASSERT_NE(good_, nullptr);
    trust(good_->caCert);
  }
  void TearDown() override {
    if (savedCertFile_.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", savedCertFile_.c_str(), 1);
    }
  }
  // The trusted authorities of clients created from now on.
  void trust(const std::string& caFile) { ::setenv("SSL_CERT_FILE", caFile.c_str(), 1); }

  // Chooses only what the server presents. What the client trusts is set apart from it through
  // trust(), and that lets a test pair a server with the wrong authority.
  std::unique_ptr<RedisServer> tlsServer(const testsupport::TestPki& pki) {
    RedisServer::Config cfg;
    cfg.tls = true;
    cfg.tlsCert = pki.serverCert;
    cfg.tlsKey = pki.serverKey;
    cfg.tlsCa = pki.caCert;
    return startServer(cfg);
  }

  static inline std::string dir_;
  static inline testsupport::TestPki* good_ = nullptr;
  static inline testsupport::TestPki* other_ = nullptr;
  std::string savedCertFile_;
};

TEST_F(RedisTlsTest, ConnectsByNameAndByAddress) {
  auto server = tlsServer(*good_);
  ASSERT_NE(server, nullptr);
  // The name is checked against the certificate's DNS entry and the address against its IP entry,
  // so both kinds of match are covered. EndpointType is the same for the two.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Options o = FastOptions(server->TlsAddress(host));
    o.tls = true;
    auto client = NewClient(o, io.io());
    EXPECT_EQ(client->EndpointType(), "internal-fqdn");
    auto r = io.Do(*client, {"ping"});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->str, "PONG");
    client->Close();
  }
}

TEST_F(RedisTlsTest, RejectedCertificatesAreNotRetried) {
  auto server = tlsServer(*good_);
  auto otherServer = tlsServer(*other_);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(otherServer, nullptr);
  struct Case {
    const char* name;
    std::string address;
    std::string trustedCa;
    const char* text;
  };
  // Each case breaks one thing. The first two trust the authority that signed the certificate, so
  // the chain verifies and just the name or address is wrong; the third dials a name that fits but
  // trusts the other authority, so the chain fails.
  const Case cases[] = {
      {"another name", otherServer->TlsAddress("localhost"), other_->caCert,
       "tls: certificate verify failed: hostname mismatch"},
      {"another address", otherServer->TlsAddress("127.0.0.1"), other_->caCert,
       "tls: certificate verify failed: IP address mismatch"},
      {"untrusted authority", server->TlsAddress("localhost"), other_->caCert,
       "tls: certificate verify failed: self-signed certificate in certificate chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before NewClient, since the setting applies to clients created after it.
    trust(c.trustedCa);
    LogCapture logs;
    Options o = FastOptions(c.address);
    o.tls = true;
    auto client = NewClient(o, io.io());
    auto r = io.Do(*client, {"ping"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_TRUE(tls::IsCertificateRejected(r.error().Code()));
    EXPECT_EQ(client->Stats().retries, 0u);
    // One dial cycle, logged once.
    auto lines = logs.Lines();
    // FastOptions allows two dial attempts in a cycle, so the rejected certificate is met twice,
    // as the text "after 2 attempts" says, yet the cycle logs one line and the command is not
    // tried again.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find(std::string("redis: connection pool: failed to dial after 2 attempts: ") +
                      c.text),
        std::string::npos)
        << lines[0];
    client->Close();
  }
}

TEST_F(RedisTlsTest, IdleConnectionKilledByTheServerFailsOneAttemptAndIsRetried) {
  auto server = tlsServer(*good_);
  ASSERT_NE(server, nullptr);
  Options o = FastOptions(server->TlsAddress("localhost"));
  o.tls = true;
  auto client = NewClient(o, io.io());
  auto id = io.Do(*client, {"client", "id"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The kill comes from the helper, not from the client under test, and names the pooled
  // connection by its id. With the ID filter the reply is the number of connections killed, so 1
  // confirms the hit.
  auto killed = server->Command({"client", "kill", "id", std::to_string(id->integer)});
  ASSERT_TRUE(killed.ok() && killed->integer == 1);
  // Leaves time for the close to reach the client's socket before the connection is taken again.
  std::this_thread::sleep_for(100ms);
  auto r = io.Do(*client, {"ping"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Over TLS the dead connection cannot be told from a live one when taken.
  EXPECT_EQ(client->Stats().staleConns, 0u);
  // The first attempt of the ping is spent on the dead connection and the second succeeds on a new
  // one.
  EXPECT_EQ(client->Stats().retries, 1u);
}

TEST_F(RedisServerTest, IdleConnectionKilledByTheServerIsDiscardedWhenTaken) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  auto client = NewClient(FastOptions(server->Address()), io.io());
  auto id = io.Do(*client, {"client", "id"});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto killed = server->Command({"client", "kill", "id", std::to_string(id->integer)});
  ASSERT_TRUE(killed.ok() && killed->integer == 1);
  std::this_thread::sleep_for(100ms);
  auto r = io.Do(*client, {"ping"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // In contrast to the TLS case, on plain TCP the close is noticed when the connection is taken.
  // It is dropped and replaced before the command is sent, so no attempt is used up and retries
  // stays 0.
  EXPECT_EQ(client->Stats().staleConns, 1u);
  EXPECT_EQ(client->Stats().retries, 0u);
}

TEST_F(RedisServerTest, ConnectionIdleTooLongIsClosedWhenTaken) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  Options o = FastOptions(server->Address());
  // The ping that follows at once falls well inside 50 ms, and the 120 ms sleep well outside it.
  o.idleExpiry = 50ms;
  auto client = NewClient(o, io.io());
  auto first = io.Do(*client, {"client", "id"});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(io.Do(*client, {"ping"}).ok());  // at once: the same connection
  std::this_thread::sleep_for(120ms);
  auto second = io.Do(*client, {"client", "id"});
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->integer, second->integer);
  EXPECT_EQ(client->Stats().staleConns, 1u);
  // Of the three commands, the first had to dial, the ping reused that connection, and the last
  // found it expired and dialled again, so one hit is counted. The server does not reuse client
  // ids, so the differing ids confirm the new connection.
  EXPECT_EQ(client->Stats().hits, 1u);
}

TEST_F(RedisServerTest, NeverMoreThanPoolSizeCommandsInFlight) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  Options o = FastOptions(server->Address());
  o.poolSize = 3;
  // Twelve calls of 0.2 s on three connections take four rounds, about 0.8 s, so the last ones
  // queue for far less than 5 s and no pool time-out should occur.
  o.poolTimeout = 5s;
  auto client = NewClient(o, io.io());
  std::vector<std::future<std::optional<Result<resp::Value>>>> calls;
  for (int i = 0; i < 12; ++i) {
    // BLPOP on a missing key blocks in the server until its time-out, so the server's
    // blocked_clients shows how many commands are in flight at that moment.
    calls.push_back(io.Spawn(client->Do(Context::Background(), {"blpop", "nothing", "0.2"})));
  }
  int64_t most = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  size_t done = 0;
  while (done < calls.size() && std::chrono::steady_clock::now() < until) {
    most = std::max(most, infoNumber(*server, "blocked_clients"));
    // Counted afresh on each pass, as a future that was ready before is ready again; wait_for(0s)
    // just polls.
    done = 0;
    for (auto& c : calls) done += c.wait_for(0s) == std::future_status::ready;
    std::this_thread::sleep_for(10ms);
  }
  // Checked before the get() calls, which would otherwise block on a call that is still running.
  ASSERT_EQ(done, calls.size());
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().Message() : "");
    EXPECT_EQ((*r)->type, resp::Type::Null);
  }
  EXPECT_LE(most, 3);
  // Without this lower bound the limit above would also hold if the sampling had missed every
  // blocked command.
  EXPECT_GE(most, 1);
  EXPECT_EQ(client->Stats().totalConns, 3u);
  EXPECT_EQ(client->Stats().timeouts, 0u);
}

TEST_F(RedisServerTest, WaitingForASlotTimesOut) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  Options o = FastOptions(server->Address());
  o.poolSize = 1;
  o.poolTimeout = 100ms;
  // A single attempt lets the pool's time-out reach the caller instead of being hidden by a retry.
  o.maxAttempts = 1;
  auto client = NewClient(o, io.io());
  auto blocked = io.Spawn(client->Do(Context::Background(), {"blpop", "nothing", "1"}));
  // Waits up to 2 s until the BLPOP really occupies the only slot; a ping sent sooner could take
  // the slot itself and succeed.
  for (int i = 0; i < 200 && infoNumber(*server, "blocked_clients") < 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto r = io.Do(*client, {"ping"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "redis: connection pool timeout");
  EXPECT_EQ(client->Stats().timeouts, 1u);
  // The first BLPOP must be over before the second half, whose wait loop would otherwise count it
  // as the new one.
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  // Retried, a pool time-out gives way once the slot is free.
  o.maxAttempts = 11;
  o.minBackoff = 100ms;
  o.maxBackoff = 400ms;
  // The slot is held for 0.5 s while one wait for it still lasts 100 ms, so the ping times out at
  // least once. Eleven such waits alone add up to 1.1 s, more than the slot is held, even before
  // the back-offs are added.
  auto patient = NewClient(o, io.io());
  blocked = io.Spawn(patient->Do(Context::Background(), {"blpop", "nothing", "0.5"}));
  for (int i = 0; i < 200 && infoNumber(*server, "blocked_clients") < 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  r = io.Do(*patient, {"ping"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_GE(patient->Stats().timeouts, 1u);
}

TEST_F(RedisServerTest, CommandsSurviveAServerRestart) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  Options o = FastOptions(server->Address());
  o.minBackoff = 50ms;
  o.maxBackoff = 1s;
  auto client = NewClient(o, io.io());
  constexpr int kCallers = 4, kEach = 60;
  std::atomic<int> succeeded{0}, failed{0};
  std::string firstFailure;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = client->DoBlocking(Context::Background(), {"incr", "counter"});
        if (r.ok()) {
          ++succeeded;
        } else {
          ++failed;
          std::lock_guard lock(mu);
          if (firstFailure.empty()) firstFailure = r.error().Message();
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Lets 40 of the 240 increments succeed first, waiting at most 5 s, so that the restart falls in
  // the middle of the load.
  for (int i = 0; i < 500 && succeeded < 40; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(server->Restart().ok());
  for (auto& t : callers) t.join();
  // Read after the joins, so the counts are final and firstFailure needs no lock. The value of the
  // counter is not asserted: an INCR whose reply was lost may have run before its retry runs too.
  EXPECT_EQ(failed, 0) << firstFailure;
  EXPECT_EQ(succeeded, kCallers * kEach);
  EXPECT_GE(client->Stats().retries, 1u);
}

TEST_F(RedisServerTest, ReplyThatDoesNotComeIsRetriedAfterTheReadTimeOut) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  Options o = FastOptions(server->Address());
  // Much shorter than the 600 ms pause below, so a single wait cannot outlast it and the command
  // has to be retried.
  o.readTimeout = 100ms;
  o.minBackoff = 50ms;
  o.maxBackoff = 200ms;
  auto client = NewClient(o, io.io());
  // Leaves a connection in the pool before the baseline is read, so connections dialled later show
  // up in the difference.
  ASSERT_TRUE(io.Do(*client, {"ping"}).ok());
  int64_t before = infoNumber(*server, "total_connections_received");
  // Write commands wait for 600 ms; the handshake goes on meanwhile.
  ASSERT_TRUE(server->Command({"client", "pause", "600", "write"}).ok());
  auto r = io.Do(*client, {"incr", "k"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_GE(client->Stats().retries, 1u);
  // Each time-out closed its connection; the retries dialled new ones.
  EXPECT_GE(infoNumber(*server, "total_connections_received") - before, 3);
}

TEST_F(RedisServerTest, ServerAtItsClientLimitIsRetried) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  // One connection holds the only place.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The order matters: the raw connection must be in before the limit drops to 1, and this command
  // needs a connection of its own to set the limit.
  ASSERT_TRUE(server->Command({"config", "set", "maxclients", "1"}).ok());
  Options o = FastOptions(server->Address());
  o.minBackoff = 50ms;
  o.maxBackoff = 200ms;
  auto client = NewClient(o, io.io());
  // Spawned rather than awaited, because the test has to free the place while the ping is still
  // retrying.
  auto pending = io.Spawn(client->Do(Context::Background(), {"ping"}));
  // Holds the place until two retries have been counted, waiting at most 2.5 s, so the later
  // success is known to follow refusals.
  for (int i = 0; i < 500 && client->Stats().retries < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(client->Stats().retries, 2u);
  ::close(holder);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r && r->ok()) << (r ? r->error().Message() : "");
  EXPECT_EQ((*r)->str, "PONG");
}

TEST_F(RedisServerTest, ServerAtItsClientLimitThroughEveryAttemptEndsWithEof) {
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(server->Command({"config", "set", "maxclients", "1"}).ok());
  // The short back-offs of FastOptions, 2 to 20 ms, let all attempts run out quickly. The holder
  // is closed only after the call has returned.
  auto client = NewClient(FastOptions(server->Address()), io.io());
  auto r = io.Do(*client, {"ping"});
  ::close(holder);
  ASSERT_FALSE(r.ok());
  // The refusal comes before the connection closes; what the client sees
  // last is the closing (or the reset of a write into it).
  EXPECT_TRUE(r.error().Message() == "EOF" || r.error().Code().value() == ECONNRESET ||
              r.error().Code().value() == EPIPE)
      << r.error().Message();
  // Ten retries after the first try, eleven attempts in all.
  EXPECT_EQ(client->Stats().retries, 10u);
}

TEST_F(RedisServerTest, NothingListeningFailsAfterEveryAttemptWithOneLinePerCycle) {
  const uint16_t port = testsupport::FreeTcpPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Declared before the client, so it is destroyed after it and also catches lines logged while
  // the client goes away.
  LogCapture logs;
  auto client = NewClient(FastOptions(address), io.io());
  auto r = io.Do(*client, {"ping"});
  ASSERT_FALSE(r.ok());
  const std::string refused = "dial tcp " + address + ": connect: connection refused";
  EXPECT_EQ(r.error().Message(), refused);
  auto lines = logs.Lines();
  // Eleven attempts of the command, each with one dial cycle of two connects: 22 refused connects
  // but 11 lines.
  ASSERT_EQ(lines.size(), 11u);
  for (const auto& l : lines) {
    EXPECT_TRUE(
        isClientLogLine(l, "redis: connection pool: failed to dial after 2 attempts: " + refused))
        << l;
  }
}

TEST_F(RedisServerTest, FailedDialCyclesStopAtPoolSizeUntilTheProbeReachesTheServer) {
  const uint16_t port = testsupport::FreeTcpPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  LogCapture logs;
  Options o = FastOptions(address);
  // The number of failed cycles after which dialling stops is the pool size, so 3 makes the
  // cut-off fall well before the eleven attempts of one command are used up.
  o.poolSize = 3;
  o.probeInterval = 50ms;
  auto client = NewClient(o, io.io());
  auto r = io.Do(*client, {"ping"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dial tcp " + address + ": connect: connection refused");
  // Three cycles logged; the other eight attempts failed at once, silently.
  EXPECT_EQ(logs.Lines().size(), 3u);
  // A server appears on that port: the probe reaches it and dialling resumes.
  RedisServer::Config cfg;
  cfg.port = port;
  auto server = startServer(cfg);
  ASSERT_NE(server, nullptr);
  Result<resp::Value> pong = Error("not tried");
  // Dialling resumes only after a probe has got through, so the ping is repeated, up to 100 times
  // with 20 ms between tries.
  for (int i = 0; i < 100; ++i) {
    pong = io.Do(*client, {"ping"});
    if (pong.ok()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  // Still the three lines from before: neither the probing nor the pings during recovery added
  // one.
  EXPECT_EQ(logs.Lines().size(), 3u);
}

TEST_F(RedisServerTest, DialTimeOutIsNotRetried) {
  // The TLS handshake never completes: the dial time-out covers it.
  SilentListener silent;
  LogCapture logs;
  Options o = FastOptions(silent.Address());
  o.tls = true;
  o.dialTimeout = 200ms;
  // Equal to the dial time-out, so the first attempt uses up the whole cycle. That is why the log
  // line says 1 attempts although FastOptions allows two.
  o.dialCycleLimit = 200ms;
  auto client = NewClient(o, io.io());
  auto r = io.Do(*client, {"ping"});
  ASSERT_FALSE(r.ok());
  // The code is the connect time-out even though the TCP connection itself was made; the message
  // names the TLS handshake as the step that stalled.
  EXPECT_EQ(r.error().Code(), make_error_code(Errc::kConnectTimeout));
  EXPECT_EQ(r.error().Message(), "tls: handshake: i/o timeout");
  EXPECT_EQ(client->Stats().retries, 0u);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to dial after 1 attempts: tls: handshake: i/o timeout"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace moatline::redis
