// Runs the server through two spells without free file descriptors, in a
// process of its own (the limit on descriptors is per process). Writes the
// server's log lines and its own progress to standard error, in order:
//   port <n>         listening
//   answered <name>  the connection made during a spell was served after it
// Exits 0 when both connections were served, 1 otherwise.
//
// The sanitizer tree builds this program without the dynamic type checks:
// they open a pipe, which cannot be done while descriptors are exhausted.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/server.h"
#include "platform/log/log.h"

namespace {

using namespace std::chrono_literals;
using namespace moatline;

class Teapot : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(const http::Request&, http::ResponseWriter& w) override {
    w.WriteHeader(444);
    co_return;
  }
};

std::mutex mu;
std::condition_variable cv;
std::string logged;

// Waits until the log holds `needle` `count` times.
bool waitForLog(const std::string& needle, size_t count) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, 10s, [&] {
    size_t n = 0;
    for (size_t p = logged.find(needle); p != std::string::npos; p = logged.find(needle, p + 1)) {
      ++n;
    }
    return n >= count;
  });
}

// While it lives, no new descriptor can be made.
class Exhausted {
 public:
  Exhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~Exhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

bool exchange(int fd) {
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
    return false;
  }
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 12 && std::string(buf, 12) == "HTTP/1.1 444";
}

}  // namespace

int main() {
  log::Process().SetSink([](std::string_view line) {
    log::WriteStderr(line);
    std::lock_guard<std::mutex> lock(mu);
    logged.append(line);
    cv.notify_all();
  });
  asio::io_context io;
  Teapot handler;
  http::Server server(io, handler);
  if (!server.Listen("127.0.0.1:0").ok()) return 1;
  uint16_t port = server.LocalEndpoint().port();
  asio::co_spawn(io, server.Serve(), [](std::exception_ptr, Status) {});
  std::thread thread([&] { io.run(); });
  std::fprintf(stderr, "port %u\n", port);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  const std::string retrying = "accept4: too many open files; retrying in ";
  int status = 0;
  size_t spells = 0;
  for (const char* name : {"first", "second"}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    {
      Exhausted exhausted;
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      // Three failures in a row: 5 ms, 10 ms, 20 ms.
      ++spells;
      if (!waitForLog(retrying + "20ms\n", spells)) status = 1;
    }
    if (exchange(fd)) {
      std::fprintf(stderr, "answered %s\n", name);
    } else {
      status = 1;
    }
    ::close(fd);
  }
  io.stop();
  thread.join();
  return status;
}
