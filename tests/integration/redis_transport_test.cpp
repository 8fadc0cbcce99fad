// The Redis client's transports against real redis-servers started by each
// test: TLS over a Unix-domain stream socket (a relay in the test listens on
// the socket, records what the client sends first and passes the bytes on
// to the server's TLS port), and a TCP path to the server that dies without
// a reset while subscribed (network namespaces joined by veth pairs, the
// server's name in the client namespace's hosts file, a packet-filter rule
// that drops the path, and the name moved to a second server).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "platform/redis/pubsub.h"
#include "platform/tls/tls.h"
#include "tests/integration/redis_test_util.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"

namespace moatline::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FastOptions;
using testing::NewClient;
using testsupport::NetworkNamespace;
using testsupport::Process;
using testsupport::RedisServer;
using testsupport::RunCommand;

std::string makeTempDir() {
  char tmpl[] = "/tmp/moatline-transport-XXXXXX";
  return ::mkdtemp(tmpl) ? tmpl : "";
}

// Bytes with everything but printable ASCII as \xNN.
std::string escaped(const std::string& bytes) {
  std::string out;
  for (unsigned char ch : bytes) {
    if (ch >= 0x20 && ch < 0x7f) {
      out += static_cast<char>(ch);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  return out;
}

// Listens on a Unix-domain socket and relays each connection, one after
// another, to a TCP port on 127.0.0.1, keeping the first bytes each client
// sent. Every wait is bounded; the destructor stops the thread.
class UnixRelay {
 public:
  UnixRelay(std::string path, uint16_t backendPort)
      : path_(std::move(path)), backendPort_(backendPort) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listen_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~UnixRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    ::unlink(path_.c_str());
  }
  bool Ok() const { return ok_; }
  // The first bytes (at most 16) of each connection so far.
  std::vector<std::string> FirstBytes() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  void run() {
    while (!stop_) {
      if (!waitReadable(listen_, 50)) continue;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      relay(c);
      ::close(c);
    }
  }

  void relay(int client) {
    int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(backendPort_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(backend, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(backend);
      return;
    }
    bool recorded = false;
    char buf[16384];
    const auto deadline = Clock::now() + 20s;
    while (!stop_ && Clock::now() < deadline) {
      pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          closed = true;
          break;
        }
        if (i == 0 && !recorded) {
          recorded = true;
          std::lock_guard lock(mu_);
          first_.emplace_back(buf, static_cast<size_t>(std::min<ssize_t>(n, 16)));
        }
        int to = i == 0 ? backend : client;
        if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(backend);
  }

  std::string path_;
  uint16_t backendPort_;
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> first_;
};

// TLS over a Unix-domain socket: the handshake comes first, the server name
// is the socket path, and a certificate that does not fit fails the command
// without a retry and without a byte of it in clear.
TEST(RedisTlsOverUnixSocket, HandshakesFirstAndChecksTheCertificateForThePath) {
  const std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string sock = dir + "/redis.sock";
  auto forPath = testsupport::MakeTestPki(dir, {"DNS:" + sock}, "path");
  ASSERT_TRUE(forPath.ok()) << forPath.error().Message();
  auto forLocalhost = testsupport::MakeTestPki(dir, {"DNS:localhost", "IP:127.0.0.1"}, "local");
  ASSERT_TRUE(forLocalhost.ok()) << forLocalhost.error().Message();
  const char* oldCerts = ::getenv("SSL_CERT_FILE");
  const std::string savedCerts = oldCerts ? oldCerts : "";

  struct Case {
    const char* name;
    const testsupport::TestPki* pki;
    const char* error;  // nullptr: the command succeeds
  };
  const Case cases[] = {
      {"certificate for the socket path", &forPath.value(), nullptr},
      {"certificate for another name", &forLocalhost.value(),
       "tls: certificate verify failed: hostname mismatch"},
  };
  testing::IoThread io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer::Config cfg;
    cfg.tls = true;
    cfg.tlsCert = c.pki->serverCert;
    cfg.tlsKey = c.pki->serverKey;
    cfg.tlsCa = c.pki->caCert;
    cfg.args = {"--requirepass", "s3cret"};
    cfg.password = "s3cret";
    auto server = RedisServer::Start(cfg);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    UnixRelay relay(sock, (*server)->TlsPort());
    ASSERT_TRUE(relay.Ok());
    ::setenv("SSL_CERT_FILE", c.pki->caCert.c_str(), 1);

    Options o = FastOptions(sock);
    o.tls = true;
    o.password = "s3cret";
    auto client = NewClient(o, io.io());
    ASSERT_NE(client, nullptr);
    auto r = io.Do(*client, {"ping"});
    client->Close();
    auto first = relay.FirstBytes();
    ASSERT_FALSE(first.empty());
    for (const std::string& bytes : first) {
      // A TLS handshake record (0x16) of TLS 1.x (0x03 ...), never a command.
      ASSERT_GE(bytes.size(), 3u);
      EXPECT_EQ(bytes[0], '\x16') << escaped(bytes);
      EXPECT_EQ(bytes[1], '\x03');
      EXPECT_EQ(bytes.find("hello"), std::string::npos);
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->str, "PONG");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(tls::IsCertificateRejected(r.error().Code()));
      EXPECT_EQ(client->Stats().retries, 0u);
    }

  }
  if (savedCerts.empty()) {
    ::unsetenv("SSL_CERT_FILE");
  } else {
    ::setenv("SSL_CERT_FILE", savedCerts.c_str(), 1);
  }
  std::filesystem::remove_all(dir);
}

// An io_context whose thread sits in network namespace `netnsPath` and sees
// `hostsFile` as /etc/hosts (its own mount namespace, as `ip netns exec`
// arranges for a command): sockets and name lookups of a client on it are
// the namespace's. Asio's resolver thread, started from this thread,
// inherits both.
class NamespacedIo {
 public:
  NamespacedIo(const std::string& netnsPath, const std::string& hostsFile)
      : guard_(asio::make_work_guard(io_)) {
    std::promise<std::string> joined;
    auto joinedNow = joined.get_future();
    thread_ = std::thread([&, netnsPath, hostsFile] {
      std::string why;
      int fd = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        why = "setns " + netnsPath;
      } else if (::unshare(CLONE_NEWNS) != 0 ||
                 ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0 ||
                 ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        why = "hosts file " + hostsFile;
      }
      if (fd >= 0) ::close(fd);
      joined.set_value(why);
      if (why.empty()) io_.run();
    });
    setupError_ = joinedNow.get();
  }
  ~NamespacedIo() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  const std::string& SetupError() const { return setupError_; }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::string setupError_;
};

// Payloads taken from a subscription by a thread of the test's own; the
// destructor closes the subscription, which ends the thread.
class Received {
 public:
  explicit Received(std::shared_ptr<Subscription> sub)
      : sub_(sub), thread_([this, sub] {
          while (auto m = sub->ReceiveBlocking()) {
            std::lock_guard lock(mu_);
            payloads_.push_back(m->payload);
          }
        }) {}
  ~Received() {
    sub_->Close();
    thread_.join();
  }
  bool Has(const std::string& payload) {
    std::lock_guard lock(mu_);
    return std::find(payloads_.begin(), payloads_.end(), payload) != payloads_.end();
  }

 private:
  std::shared_ptr<Subscription> sub_;
  std::mutex mu_;
  std::vector<std::string> payloads_;
  std::thread thread_;
};

// A dead path to the subscribed server: the client namespace reaches server
// A over one veth pair and server B over another; both listen on the same
// port, and the hosts file of the client namespace names one of them.
class DeadPathTest : public ::testing::Test {
 protected:
  static constexpr const char* kName = "redis-moved.test";
  // How long written data may stay unacknowledged before the kernel gives
  // the connection up; the daemon's default is 30 s.
  static constexpr Duration kUserTimeout = 2s;

  void SetUp() override {
    for (auto* ns : {&client_, &serverA_, &serverB_}) {
      ASSERT_TRUE(ns->Created()) << ns->SetupError();
    }
    // client dp0 10.201.1.1 <-> dp1 10.201.1.2 server A
    // client dp2 10.201.2.1 <-> dp3 10.201.2.2 server B
    for (auto [ns, local, peer, cidrLocal, cidrPeer] :
         {std::tuple{&serverA_, "dp0", "dp1", "10.201.1.1/24", "10.201.1.2/24"},
          std::tuple{&serverB_, "dp2", "dp3", "10.201.2.1/24", "10.201.2.2/24"}}) {
      auto r = RunCommand({"ip", "link", "add", local, "netns", client_.Name(), "type", "veth",
                           "peer", "name", peer, "netns", ns->Name()});
      ASSERT_EQ(r.status, 0) << r.output;
      r = client_.Shell(std::string("ip addr add ") + cidrLocal + " dev " + local +
                        " && ip link set " + local + " up");
      ASSERT_EQ(r.status, 0) << r.output;
      r = ns->Shell(std::string("ip addr add ") + cidrPeer + " dev " + peer + " && ip link set " +
                    peer + " up");
      ASSERT_EQ(r.status, 0) << r.output;
    }
    hostsDir_ = "/etc/netns/" + client_.Name();
    std::filesystem::create_directories(hostsDir_);
    nameAt("10.201.1.2");
    port_ = testsupport::FreeTcpPort();
    serverProcA_ = startServer(serverA_, "10.201.1.2");
    serverProcB_ = startServer(serverB_, "10.201.2.2");
  }
  void TearDown() override {
    serverProcA_.reset();
    serverProcB_.reset();
    if (!hostsDir_.empty()) std::filesystem::remove_all(hostsDir_);
    // The veth pairs go with the namespaces.
  }

  // Points the name at `ip`, rewriting the hosts file in place (the client
  // thread has it bind-mounted).
  void nameAt(const std::string& ip) {
    std::ofstream(hostsDir_ + "/hosts", std::ios::trunc)
        << "127.0.0.1 localhost\n" << ip << " " << kName << "\n";
  }

  std::unique_ptr<Process> startServer(const NetworkNamespace& ns, const std::string& ip) {
    auto p = Process::Start({"/usr/sbin/ip", "netns", "exec", ns.Name(), "redis-server", "--port",
                             std::to_string(port_), "--bind", ip, "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--protected-mode", "no"});
    EXPECT_TRUE(p->WaitForOutput("Ready to accept connections", 10s)) << p->Output();
    return p;
  }

  // PUBLISH on the server of `ns`: the number of subscribers that got it,
  // -1 when the command failed.
  int publish(const NetworkNamespace& ns, const std::string& payload) {
    auto r = ns.Run({"redis-cli", "-p", std::to_string(port_), "publish", "blackhole", payload}, {},
                    5s);
    if (r.status != 0) return -1;
    try {
      return std::stoi(r.output);
    } catch (...) {
      return -1;
    }
  }

  NetworkNamespace client_, serverA_, serverB_;
  std::string hostsDir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> serverProcA_, serverProcB_;
};

TEST_F(DeadPathTest, SubscriptionMovesToTheRenamedServerWhenThePathDiesWithoutAReset) {
  NamespacedIo io(client_.Path(), hostsDir_ + "/hosts");
  ASSERT_EQ(io.SetupError(), "");

  Options o = FastOptions(std::string(kName) + ":" + std::to_string(port_));
  o.tcpUserTimeout = kUserTimeout;
  auto client = NewClient(o, io.io());
  ASSERT_NE(client, nullptr);
  auto sub = Subscription::Create(client, {"blackhole"});
  sub->Start();
  {
    Received received(sub);

    // Subscribed on server A, and its messages arrive.
    bool delivered = false;
    for (int i = 0; i < 100 && !delivered; ++i) {
      if (publish(serverA_, "198.51.100.1") == 1) {
        for (int j = 0; j < 100 && !(delivered = received.Has("198.51.100.1")); ++j) {
          std::this_thread::sleep_for(20ms);
        }
      }
      if (!delivered) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(delivered) << "no subscription on server A";

    // The path to A dies silently: its packets are dropped both ways, no
    // reset. The name now points at B.
    auto r = serverA_.Shell("iptables -I INPUT -i dp1 -j DROP && iptables -I OUTPUT -o dp1 -j DROP");
    ASSERT_EQ(r.status, 0) << r.output;
    nameAt("10.201.2.2");
    const auto cut = Clock::now();

    // Blocks published on B reach the subscriber once the dead connection
    // has been given up and the name dialled again (bounded wait: without
    // a user time-out the kernel retransmits for some 15 minutes).
    const auto deadline = cut + 60s;
    bool moved = false;
    int n = 0;
    while (!moved && Clock::now() < deadline) {
      std::string payload = "203.0.113." + std::to_string(++n % 250);
      if (publish(serverB_, payload) == 1) {
        for (int j = 0; j < 50 && !(moved = received.Has(payload)); ++j) {
          std::this_thread::sleep_for(10ms);
        }
      }
      if (!moved) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(moved) << "nothing published on server B arrived within 60 s";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut);
    RecordProperty("ms_until_messages_flow_again", std::to_string(took.count()));
    std::cout << "messages flow again " << took.count() << " ms after the path was cut\n";
  }
  client->Close();
}

}  // namespace
}  // namespace moatline::redis
