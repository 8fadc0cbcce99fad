#pragma once

// A redis-server of the test's own: started on a free 127.0.0.1 port or on
// a Unix-domain socket in a temporary folder, with no persistence
// (--save '' --appendonly no), optionally with TLS on a second port, and
// any extra arguments (requirepass, ACL users via Command, maxclients ...).
// The server is killed by its PID (SIGKILL) and reaped in the destructor,
// which also removes the temporary folder. If the test process dies, the
// kernel kills the server too (parent-death signal).
//
// Command() talks to the server over its plain port or socket, never over
// TLS, so it works for every configuration.
//
// Not thread-safe; one owner. Needs `redis-server` in PATH.
//
//   auto server = RedisServer::Start();
//   ASSERT_TRUE(server.ok()) << server.error().Message();
//   client options.address = (*server)->Address();
//   (*server)->Command({"config", "set", "maxclients", "1"});

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/resp/resp.h"

namespace moatline::testsupport {

// A certificate authority and a server certificate made with the openssl
// command in `dir`, for TLS tests.
struct TestPki {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;
};
// `sans`: subjectAltName entries such as "DNS:localhost", "IP:127.0.0.1".
// `tag` keeps the files of several authorities apart in one folder.
Result<TestPki> MakeTestPki(const std::string& dir, const std::vector<std::string>& sans,
                            const std::string& tag = "test");

class RedisServer {
 public:
  struct Config {
    // Listen on "<temp dir>/redis.sock" and no TCP port (the plain port is 0).
    bool unixSocket = false;
    // The plain TCP port; 0 picks a free one.
    uint16_t port = 0;
    // Also listen with TLS on a second free port, with this certificate and
    // key (no client certificates asked).
    bool tls = false;
    std::string tlsCert, tlsKey, tlsCa;
    // Extra arguments, e.g. {"--requirepass", "secret"}.
    std::vector<std::string> args;
    // Sent with AUTH before each Command() (a server with requirepass).
    std::string password;
    // Longest wait for the server to answer PING after a start.
    std::chrono::milliseconds readyTimeout{10000};
  };

  static Result<std::unique_ptr<RedisServer>> Start(Config config);
  static Result<std::unique_ptr<RedisServer>> Start();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // "127.0.0.1:<port>", or the socket path with unixSocket.
  std::string Address() const;
  // "<host>:<tls port>".
  std::string TlsAddress(const std::string& host = "127.0.0.1") const;
  uint16_t Port() const { return port_; }
  uint16_t TlsPort() const { return tlsPort_; }
  const std::string& SocketPath() const { return socketPath_; }
  // The temporary folder (server log "redis.log" inside).
  const std::string& Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  // Kills the server (SIGKILL) and reaps it.
  void Stop();
  // Stop, then start again on the same ports with the same arguments and
  // wait until it answers.
  Status Restart();

  // One command over the plain port or socket, bounded to 5 s, on a
  // connection of its own (after AUTH when Config::password is set).
  Result<resp::Value> Command(const std::vector<std::string>& args) const;
  // A field of INFO ("connected_clients"); empty when missing.
  std::string Info(const std::string& field) const;

  // The server's log so far.
  std::string Log() const;

 private:
  RedisServer() = default;
  Status spawn();
  Status waitReady();

  Config config_;
  std::string dir_;
  std::string socketPath_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  pid_t pid_ = -1;
};

// A 127.0.0.1 TCP port that was free a moment ago.
uint16_t FreeTcpPort();

}  // namespace moatline::testsupport
