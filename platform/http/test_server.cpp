#include "platform/http/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>

#include "platform/log/log.h"

namespace moatline::http::testing {

namespace {
constexpr auto kBound = std::chrono::seconds(5);
constexpr auto useNothrow = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

asio::awaitable<void> RecordingHandler::ServeHTTP(const Request& req, ResponseWriter& w) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(
        {std::string(req.Method()), std::string(req.Path()), std::string(req.Header("X-Real-IP"))});
  }
  if (req.Path() == "/panic") throw std::runtime_error("boom");
  if (req.Path() == "/hold") {
    if (!open_) {
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        std::chrono::hours(1));
      held_.push_back(timer);
      co_await timer->async_wait(useNothrow);
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
  }
  w.WriteHeader(status);
}

std::vector<RecordingHandler::Seen> RecordingHandler::seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::vector<std::string> RecordingHandler::paths() const {
  std::vector<std::string> out;
  for (const auto& s : seen()) out.push_back(s.path);
  return out;
}

int RecordingHandler::releasedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return released_;
}

void RecordingHandler::Release(asio::io_context& io) {
  asio::post(io, [this] {
    open_ = true;
    for (auto& t : held_) t->cancel();
    held_.clear();
  });
}

bool RecordingHandler::WaitForSeen(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (seen().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seen().size() >= n;
}

TestServer::TestServer(ServerOptions options) {
  // The router borrows the handler; both live as long as the server.
  router.Handle("/", std::shared_ptr<Handler>(std::shared_ptr<Handler>(), &handler));
  server_ = std::make_unique<Server>(io, router, options);
  Status st = server_->Listen("127.0.0.1:0");
  if (!st.ok()) throw std::runtime_error(st.error().Message());
  port_ = server_->LocalEndpoint().port();
  asio::co_spawn(io, server_->Serve(), [this](std::exception_ptr e, Status st) {
    std::lock_guard<std::mutex> lock(mu_);
    served_ = e ? "exception" : st.ok() ? "ok" : st.error().Message();
  });
  thread_ = std::thread([this] { io.run(); });
}

TestServer::~TestServer() {
  io.stop();
  thread_.join();
}

std::optional<std::string> TestServer::served() const {
  std::lock_guard<std::mutex> lock(mu_);
  return served_;
}

void TestServer::Close() {
  asio::post(io, [this] { server_->Close(); });
}

Client::Client(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval tv{static_cast<time_t>(kBound.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Client::ReadToEnd(bool* closed) {
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + kBound;
  *closed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || errno == ECONNRESET) *closed = true;
    break;
  }
  return out;
}

std::string Client::ReadN(size_t want) {
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Client::ReadAnswer(bool head) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (out.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char c;
    if (::recv(fd_, &c, 1, 0) != 1) return out;
    out.push_back(c);
  }
  if (head) return out;
  const std::string field = "\r\nContent-Length: ";
  size_t pos = out.find(field);
  if (pos != std::string::npos) out += ReadN(std::stoul(out.substr(pos + field.size())));
  return out;
}

bool Client::Quiet(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

int Client::WaitForEnd(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return 0;
    if (n < 0 && errno != EAGAIN) return errno;
  }
  return -1;
}

bool Client::Reset(std::chrono::milliseconds wait) {
  // Without events asked for, poll reports only errors and hang-ups, not
  // the end of the server's sending that may already be there.
  pollfd p{fd_, 0, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
         (p.revents & (POLLERR | POLLHUP)) != 0;
}

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Client::Abort() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

uint16_t Client::localPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

bool IsHTTPDate(std::string_view d) {
  static const std::string_view kDays = "Mon Tue Wed Thu Fri Sat Sun";
  static const std::string_view kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  auto digits = [&](size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i) {
      if (d[i] < '0' || d[i] > '9') return false;
    }
    return true;
  };
  return d.size() == 29 && kDays.find(d.substr(0, 3)) % 4 == 0 && d.substr(3, 2) == ", " &&
         digits(5, 2) && d[7] == ' ' && kMonths.find(d.substr(8, 3)) % 4 == 0 && d[11] == ' ' &&
         digits(12, 4) && d[16] == ' ' && digits(17, 2) && d[19] == ':' && digits(20, 2) &&
         d[22] == ':' && digits(23, 2) && d.substr(25) == " GMT";
}

std::string NormalizeDate(std::string s) {
  const std::string_view field = "Date: ";
  for (size_t pos = s.find(field); pos != std::string::npos; pos = s.find(field, pos + 1)) {
    size_t at = pos + field.size();
    if (at + 31 <= s.size() && IsHTTPDate(std::string_view(s).substr(at, 29)) &&
        s.compare(at + 29, 2, "\r\n") == 0) {
      s.replace(at, 29, "{date}");
    }
  }
  return s;
}

struct LogCapture::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string text;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto state = state_;
  log::Process().SetSink([state](std::string_view line) {
    std::lock_guard<std::mutex> lock(state->mu);
    state->text.append(line);
    state->cv.notify_all();
  });
}

LogCapture::~LogCapture() { log::Process().SetSink(log::WriteStderr); }

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->text;
}

bool LogCapture::WaitFor(std::string_view needle, std::chrono::milliseconds timeout,
                         size_t count) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return Count(state_->text, needle) >= count; });
}

size_t Count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace moatline::http::testing
