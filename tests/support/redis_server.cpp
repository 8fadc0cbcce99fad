#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/text.h"
#include "tests/support/netns.h"

namespace moatline::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// A blocking socket to the server's plain port or socket, with a 5 s bound
// on each send and receive.
int connectPlain(uint16_t port, const std::string& socketPath) {
  int fd;
  if (!socketPath.empty()) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

Result<TestPki> MakeTestPki(const std::string& dir, const std::vector<std::string>& sans,
                            const std::string& tag) {
  TestPki p;
  p.dir = dir;
  p.caKey = dir + "/" + tag + "-ca.key";
  p.caCert = dir + "/" + tag + "-ca.crt";
  p.serverKey = dir + "/" + tag + "-server.key";
  p.serverCert = dir + "/" + tag + "-server.crt";
  std::string csr = dir + "/" + tag + "-server.csr";
  std::string ext = dir + "/" + tag + "-server.ext";
  std::string san;
  for (const auto& s : sans) san += (san.empty() ? "" : ",") + s;
  {
    std::ofstream e(ext);
    e << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
      << "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
  }
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=Moatline Test CA " + tag, "-keyout", p.caKey, "-out", p.caCert},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=moatline-test-server",
       "-keyout", p.serverKey, "-out", csr},
      {"openssl", "x509", "-req", "-in", csr, "-CA", p.caCert, "-CAkey", p.caKey, "-CAcreateserial",
       "-days", "2", "-extfile", ext, "-out", p.serverCert},
  };
  for (const auto& argv : steps) {
    CommandResult r = RunCommand(argv, {}, std::chrono::seconds(60));
    if (r.status != 0) return Error("openssl " + argv[1] + " failed: " + r.output);
  }
  return p;
}

Result<std::unique_ptr<RedisServer>> RedisServer::Start() { return Start(Config()); }

Result<std::unique_ptr<RedisServer>> RedisServer::Start(Config config) {
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->config_ = std::move(config);
  char tmpl[] = "/tmp/moatline-redis-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error::FromErrno(errno);
  s->dir_ = tmpl;
  if (s->config_.unixSocket) {
    s->socketPath_ = s->dir_ + "/redis.sock";
  } else {
    s->port_ = s->config_.port != 0 ? s->config_.port : FreeTcpPort();
  }
  if (s->config_.tls) s->tlsPort_ = FreeTcpPort();
  Status st = s->spawn();
  if (!st) return st.error();
  st = s->waitReady();
  if (!st) return Error::Wrap("redis-server not ready", st.error());
  return s;
}

RedisServer::~RedisServer() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Status RedisServer::spawn() {
  std::vector<std::string> args = {"redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--dir",
                                   dir_,
                                   "--logfile",
                                   dir_ + "/redis.log"};
  if (!socketPath_.empty()) {
    args.insert(args.end(), {"--unixsocket", socketPath_, "--unixsocketperm", "700"});
  }
  if (config_.tls) {
    args.insert(args.end(),
                {"--tls-port", std::to_string(tlsPort_), "--tls-cert-file", config_.tlsCert,
                 "--tls-key-file", config_.tlsKey, "--tls-auth-clients", "no"});
    if (!config_.tlsCa.empty()) args.insert(args.end(), {"--tls-ca-cert-file", config_.tlsCa});
  }
  args.insert(args.end(), config_.args.begin(), config_.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Error::FromErrno(errno);
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
    }
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  return Status();
}

Status RedisServer::waitReady() {
  const auto deadline = Clock::now() + config_.readyTimeout;
  std::string last = "no answer";
  while (Clock::now() < deadline) {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error("redis-server exited (status " + std::to_string(status) + "): " + Log());
    }
    // Any reply (NOAUTH included) shows the server up.
    auto r = Command({"ping"});
    if (r.ok()) return Status();
    if (!r.ok()) last = r.error().Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Error("no PONG within the ready time-out: " + last + "; log: " + Log());
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Status RedisServer::Restart() {
  Stop();
  Status st = spawn();
  if (!st) return st;
  return waitReady();
}

std::string RedisServer::Address() const {
  if (!socketPath_.empty()) return socketPath_;
  return "127.0.0.1:" + std::to_string(port_);
}

std::string RedisServer::TlsAddress(const std::string& host) const {
  return host + ":" + std::to_string(tlsPort_);
}

Result<resp::Value> RedisServer::Command(const std::vector<std::string>& args) const {
  int fd = connectPlain(port_, socketPath_);
  if (fd < 0) return Error::FromErrno(errno);
  std::string out;
  if (!config_.password.empty()) resp::AppendCommand(out, {"auth", config_.password});
  resp::AppendCommand(out, args);
  int replies = config_.password.empty() ? 1 : 2;
  size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Error::FromErrno(err);
    }
    sent += static_cast<size_t>(n);
  }
  resp::Reader reader;
  char buf[4096];
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) {
      ::close(fd);
      return next.error();
    }
    if (next.value() && --replies == 0) {
      ::close(fd);
      return std::move(*next.value());
    }
    if (next.value()) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      int err = n == 0 ? ECONNRESET : errno;
      ::close(fd);
      return Error::FromErrno(err);
    }
    reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

std::string RedisServer::Info(const std::string& field) const {
  auto r = Command({"info", "everything"});
  if (!r.ok()) return "";
  std::string key = field + ":";
  size_t pos = r->str.find("\r\n" + key);
  if (pos == std::string::npos) return "";
  pos += 2 + key.size();
  size_t end = r->str.find("\r\n", pos);
  return r->str.substr(pos, end - pos);
}

std::string RedisServer::Log() const { return readFile(dir_ + "/redis.log"); }

}  // namespace moatline::testsupport
