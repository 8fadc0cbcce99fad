#include "tests/support/tls_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/base/hostport.h"

namespace moatline::testsupport {

namespace {

struct Pair {
  SSL* ssl = nullptr;
  int client = -1;
  int backend = -1;
  ~Pair() {
    if (ssl) SSL_free(ssl);
    if (client >= 0) ::close(client);
    if (backend >= 0) ::close(backend);
  }
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct TlsFront::Impl {
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  uint16_t port = 0;
  uint16_t backendPort = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  ~Impl() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (listenFd >= 0) ::close(listenFd);
    if (ctx) SSL_CTX_free(ctx);
  }

  // Moves what one side has into the other; false once either side is done.
  static bool relay(Pair& p, bool fromClient) {
    char buf[16384];
    if (fromClient) {
      int n = SSL_read(p.ssl, buf, sizeof buf);
      if (n <= 0) {
        int e = SSL_get_error(p.ssl, n);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
      }
      return ::send(p.backend, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    }
    ssize_t n = ::recv(p.backend, buf, sizeof buf, 0);
    if (n <= 0) return false;
    return SSL_write(p.ssl, buf, static_cast<int>(n)) == n;
  }

  void run() {
    std::vector<std::unique_ptr<Pair>> pairs;
    while (!stop) {
      std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
      for (auto& p : pairs) {
        fds.push_back({p->client, POLLIN, 0});
        fds.push_back({p->backend, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<bool> done(pairs.size(), false);
      for (size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = *pairs[i];
        // Bytes already decrypted wait inside OpenSSL, not on the socket.
        bool fromClient = (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) ||
                          SSL_pending(p.ssl) > 0;
        bool fromBackend = fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR);
        if ((fromClient && !relay(p, true)) || (fromBackend && !relay(p, false))) done[i] = true;
      }
      for (size_t i = pairs.size(); i-- > 0;) {
        if (done[i]) pairs.erase(pairs.begin() + static_cast<long>(i));
      }
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto p = std::make_unique<Pair>();
        p->client = fd;
        p->ssl = SSL_new(ctx);
        SSL_set_fd(p->ssl, fd);
        // The handshake blocks this thread briefly; tests dial one at a time.
        if (SSL_accept(p->ssl) != 1) continue;
        p->backend = connectTo(backendPort);
        if (p->backend < 0) continue;
        pairs.push_back(std::move(p));
      }
    }
  }
};

Result<std::unique_ptr<TlsFront>> TlsFront::Start(const std::string& backend,
                                                  const std::string& certFile,
                                                  const std::string& keyFile) {
  auto impl = std::make_unique<Impl>();
  auto hp = SplitHostPort(backend);
  auto port = hp ? ParsePort(hp->port) : std::nullopt;
  if (!port) return Error("tls front: bad backend address " + backend);
  impl->backendPort = *port;
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl->ctx || SSL_CTX_use_certificate_chain_file(impl->ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error("tls front: cannot load the certificate");
  }
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (impl->listenFd < 0 || ::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::listen(impl->listenFd, 64) != 0 ||
      ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Error::Wrap("tls front: listen", Error::FromErrno(errno));
  }
  impl->port = ntohs(sa.sin_port);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<TlsFront>(new TlsFront(std::move(impl)));
}

TlsFront::TlsFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsFront::~TlsFront() = default;

std::string TlsFront::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace moatline::testsupport
