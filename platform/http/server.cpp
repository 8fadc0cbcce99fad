#include "platform/http/server.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <exception>
#include <stdexcept>
#include <vector>

#include "platform/base/hostport.h"
#include "platform/base/text.h"
#include "platform/http/body.h"
#include "platform/http/response.h"
#include "platform/log/log.h"

namespace moatline::http {

namespace {

using asio::ip::tcp;
constexpr auto useNothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A connection with bytes to read reads into a small buffer of its own; bulk
// input (a long head or body) moves it to a larger one. An idle connection
// has none.
constexpr uint32_t kSmallBuffer = 512;
constexpr uint32_t kLargeBuffer = 4096;
// Read buffers are lent to connections with bytes to read and given back
// once drained. Each thread keeps a few spare ones, so that serving a
// request allocates no buffer and an idle connection holds none.
class SpareBuffers {
 public:
  static std::unique_ptr<char[]> Take(uint32_t size) {
    auto& spare = of(size);
    if (spare.empty()) return std::unique_ptr<char[]>(new char[size]);
    std::unique_ptr<char[]> b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  static void Give(std::unique_ptr<char[]> b, uint32_t size) {
    auto& spare = of(size);
    if (spare.size() < kKept) spare.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKept = 16;
  static std::vector<std::unique_ptr<char[]>>& of(uint32_t size) {
    thread_local std::vector<std::unique_ptr<char[]>> small, large;
    return size == kSmallBuffer ? small : large;
  }
};

// Most bytes of stack trace after a handler's failure.
constexpr size_t kMaxTrace = 64 << 10;

// The Date value, formatted once per second per thread.
std::string_view currentDate() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = FormatHTTPDate(now);
    cachedAt = now;
  }
  return cached;
}

// "127.0.0.1:1621", "[::1]:1621".
std::string formatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  return formatAddress(reinterpret_cast<const sockaddr*>(ep.data()));
}

// The stack of the current task, one frame a line, at most kMaxTrace bytes.
std::string stackTrace(std::string_view task) {
  std::string out = "task " + std::string(task) + " [running]:\n";
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    std::string line = symbols ? symbols[i] : "?";
    if (out.size() + line.size() + 1 > kMaxTrace) break;
    out += line;
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace

struct Server::Shared {
  Handler* handler = nullptr;
  ServerOptions options;
  // Heads that outgrew their free bytes each hold a share of the budget:
  // the whole limit, reserved at once, so that a share never needs more and
  // connections never wait on each other's partial shares. The connections
  // waiting for a share queue in the order they came. The lock is for an
  // executor run by several threads.
  std::mutex budgetMu;
  size_t charged = 0;
  struct Paused {
    explicit Paused(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool queued = false;
    size_t* share = nullptr;
  };
  std::list<Paused*> paused;

  size_t shareSize() const { return options.maxHeaderBytes; }
  // Gives `*share` a share if the budget has room (always when no head holds
  // one, so that a limit above the budget still serves one at a time).
  bool Admit(size_t* share) {
    std::lock_guard<std::mutex> lock(budgetMu);
    return admitLocked(share);
  }
  // Gives a share back and hands the room to the first waiting connections.
  void Release(size_t* share) {
    std::lock_guard<std::mutex> lock(budgetMu);
    charged -= *share;
    *share = 0;
    while (!paused.empty() && admitLocked(paused.front()->share)) {
      Paused* first = paused.front();
      paused.pop_front();
      first->queued = false;
      first->timer.cancel();
    }
  }

 private:
  bool admitLocked(size_t* share) {
    if (charged != 0 && charged + shareSize() > options.headBudget) return false;
    charged += shareSize();
    *share = shareSize();
    return true;
  }
};

namespace {

// One accepted connection. While it has bytes to serve, a task of its own
// (Run) reads, routes and answers its requests one after another. Once it is
// drained, the task ends and the connection is parked on a readiness wait
// that owns it; the next bytes start a new task. An idle connection thus
// costs its socket, this object and the wait: no read buffer and no
// coroutine frame (a suspended task would keep its frame, Asio's frame for
// the task's root and one for the pending operation, together more than
// 1 KiB).
//
// A connection waits only when its last read found nothing: one that failed
// with EAGAIN, or one whose bytes came with the kernel's count of what is
// left (TCP_INQ) at 0, which saves the read that would fail. A readiness
// wait reports what is already there (bytes, an end of stream, a reset that
// came with the bytes just read), so nothing is lost by waiting. Without
// TCP_INQ the connection reads until EAGAIN before it waits.
class Conn {
 public:
  Conn(tcp::socket sock, std::string remote, std::shared_ptr<Server::Shared> shared)
      : sock_(std::move(sock)), remote_(std::move(remote)), shared_(std::move(shared)) {
    int one = 1;
    ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_INQ, &one, sizeof one);
  }
  ~Conn() {
    releaseBuffer();
    if (headShare_ != 0) shared_->Release(&headShare_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Waits for the connection's next bytes, then serves them on a new task.
  static void Park(std::unique_ptr<Conn> conn);

 private:
  // Serves the connection's bytes on a new task.
  static void Wake(std::unique_ptr<Conn> conn);
  enum class Read { kOk, kEof, kError, kWouldBlock };

  // Serves the requests of a connection that became readable, until it is
  // drained (then parks it) or closes.
  static asio::awaitable<void> Run(std::unique_ptr<Conn> self);
  // Logs a handler's failure with the task's stack.
  void panic(std::string_view what);
  asio::awaitable<bool> serveOne();
  asio::awaitable<Read> fill();
  // Waits until the head gets a share of the budget; false when the
  // connection was reset first.
  asio::awaitable<bool> awaitBudget();
  bool peerEnded();
  Read readSome();
  void makeRoom();
  void releaseBuffer();
  bool writeNow(std::string_view* data);
  asio::awaitable<bool> writeAll(std::string_view data);
  asio::awaitable<Exchange::Clearing> drain(int64_t contentLength, uint64_t maxData);
  asio::awaitable<void> linger();
  std::string_view buffered() const {
    return std::string_view(buf_.get() + rpos_, rend_ - rpos_);
  }
  void close();

  tcp::socket sock_;
  std::string remote_;
  std::shared_ptr<Server::Shared> shared_;
  // Unread bytes are buf_[rpos_, rend_); no buffer (cap_ 0) while idle.
  std::unique_ptr<char[]> buf_;
  uint32_t cap_ = 0, rpos_ = 0, rend_ = 0;
  bool lastReadFull_ = false;
  bool lastWasPost_ = false;
  // The head budget's share held by the head being read.
  size_t headShare_ = 0;
  // The socket may hold something unread: false only after a read that
  // found nothing left.
  bool unread_ = true;
};

// What escaped a connection's task (Run catches everything a handler
// throws, so only a failure to start or end it).
const log::EscapedLogger connectionTaskFailed{&log::Process(), "http: connection task failed"};

void Conn::Park(std::unique_ptr<Conn> conn) {
  tcp::socket& sock = conn->sock_;
  sock.async_wait(tcp::socket::wait_read, [conn = std::move(conn)](asio::error_code ec) mutable {
    // An error here means the wait was cancelled: the connection goes.
    if (!ec) Wake(std::move(conn));
  });
}

void Conn::Wake(std::unique_ptr<Conn> conn) {
  conn->unread_ = true;
  try {
    auto ex = conn->sock_.get_executor();
    asio::co_spawn(ex, Run(std::move(conn)), connectionTaskFailed);
  } catch (...) {
    connectionTaskFailed(std::current_exception());
  }
}

asio::awaitable<void> Conn::Run(std::unique_ptr<Conn> self) {
  Conn& conn = *self;
  try {
    for (;;) {
      if (conn.rpos_ == conn.rend_) {
        // Drained: give the buffer back; read what may be there, or park.
        conn.releaseBuffer();
        if (!conn.unread_) {
          Park(std::move(self));
          co_return;
        }
        Read r = conn.readSome();
        if (r == Read::kWouldBlock) continue;
        if (r != Read::kOk) break;
      }
      const bool more = co_await conn.serveOne();
      // The head went with the request.
      if (conn.headShare_ != 0) conn.shared_->Release(&conn.headShare_);
      if (!more) break;
    }
  } catch (const std::exception& e) {
    if (self) self->panic(e.what());
  } catch (...) {
    if (self) self->panic("unknown exception");
  }
  if (self) self->close();
}

void Conn::close() {
  asio::error_code ignored;
  sock_.close(ignored);
}

void Conn::panic(std::string_view what) {
  log::Process().Print("http: panic serving " + remote_ + ": " + std::string(what) + "\n" +
                       stackTrace("http connection " + remote_));
}

// Reads, routes and answers one request. True when the connection stays
// open for another.
asio::awaitable<bool> Conn::serveOne() {
  const Server::Shared& s = *shared_;
  RequestReader reader(s.options.maxHeaderBytes);
  reader.Reset(lastWasPost_);
  const size_t freeBytes = s.options.freeHeadBytes;
  for (;;) {
    if (rpos_ < rend_) {
      rpos_ += static_cast<uint32_t>(reader.Feed(buffered()));
      if (reader.state() != RequestReader::State::kReading) break;
    }
    // A read adds at most kLargeBuffer bytes: below the free bytes the head
    // stays within them; from there on it needs a share of the budget.
    if (headShare_ == 0 && reader.heldBytes() >= freeBytes) {
      if (!shared_->Admit(&headShare_)) {
        if (rpos_ == rend_) releaseBuffer();
        if (!co_await awaitBudget()) co_return false;
      }
      reader.ReserveLimit();
    }
    // A client that goes away before the head is complete gets nothing.
    if (co_await fill() != Read::kOk) co_return false;
  }
  if (reader.state() == RequestReader::State::kFailed) {
    co_await writeAll(FailureAnswer(reader.error()));
    FateInput refused;
    refused.refused = reader.error();
    if (DecideFate(refused).linger) co_await linger();
    co_return false;
  }

  Request& req = reader.request();
  req.SetRemoteAddr(remote_);
  lastWasPost_ = req.Method() == "POST";
  Exchange ex(req);
  std::string out;

  // "100-continue" is never answered with an interim answer; with a body
  // to come, the connection closes after the final one. Any other
  // expectation fails.
  const bool continuePending =
      req.ExpectsContinue() && req.ProtoAtLeast(1, 1) && req.ContentLength() != 0;
  if (continuePending) ex.ContinueNotSent();
  if (req.HasUnsupportedExpectation()) {
    ex.writer().SetHeader("Connection", "close");
    ex.writer().WriteHeader(417);
    ex.Finish();
    ex.AppendTo(&out, currentDate());
    co_await writeAll(out);
    co_return false;
  }

  if (req.Method() == "OPTIONS" && req.Target() == "*") {
    ex.writer().SetHeader("Content-Length", "0");
    if (req.ContentLength() != 0 && !continuePending) {
      switch (co_await drain(req.ContentLength(), s.options.maxOptionsBody + 1)) {
        case Exchange::Clearing::kCleared:
          ex.BodyRead();
          break;
        case Exchange::Clearing::kTooLong:
          ex.BodyTooLarge();
          break;
        case Exchange::Clearing::kReadError:
          ex.CloseAfterReply();
          break;
      }
    }
  } else {
    co_await s.handler->ServeHTTP(req, ex.writer());
  }

  if (ex.Finish()) {
    uint64_t declared = req.ContentLength() > 0 ? static_cast<uint64_t>(req.ContentLength()) : 0;
    if (declared >= s.options.maxClearedBody) {
      ex.Cleared(Exchange::Clearing::kTooLong);
    } else {
      ex.Cleared(co_await drain(req.ContentLength(), s.options.maxClearedBody + 1));
    }
  }
  ex.AppendTo(&out, currentDate());
  // The answer usually fits the send buffer: no task for the write then.
  std::string_view rest = out;
  if (!writeNow(&rest)) co_return false;
  if (!rest.empty() && !co_await writeAll(rest)) co_return false;
  if (ex.KeepOpen()) co_return true;
  if (ex.Linger()) co_await linger();
  co_return false;
}

// Moves the unread bytes to the front of the buffer, and to a buffer of
// its own when there is none or bulk input fills the small one.
void Conn::makeRoom() {
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
  } else if (rpos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  if (cap_ == 0) {
    buf_ = SpareBuffers::Take(kSmallBuffer);
    cap_ = kSmallBuffer;
  } else if (cap_ == kSmallBuffer && (lastReadFull_ || rend_ == cap_)) {
    std::unique_ptr<char[]> large = SpareBuffers::Take(kLargeBuffer);
    std::memcpy(large.get(), buf_.get(), rend_);
    SpareBuffers::Give(std::move(buf_), kSmallBuffer);
    buf_ = std::move(large);
    cap_ = kLargeBuffer;
  }
}

void Conn::releaseBuffer() {
  if (buf_) SpareBuffers::Give(std::move(buf_), cap_);
  buf_.reset();
  cap_ = rpos_ = rend_ = 0;
  lastReadFull_ = false;
}

// Reads what the socket has now behind the unread bytes, without waiting.
Conn::Read Conn::readSome() {
  makeRoom();
  // Readers consume all they are given up to where they stop, so the large
  // buffer never fills up unread.
  if (rend_ == cap_) return Read::kError;
  iovec iov{buf_.get() + rend_, cap_ - rend_};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::kError;
    unread_ = false;
    return Read::kWouldBlock;
  }
  if (got == 0) return Read::kEof;
  const auto n = static_cast<uint32_t>(got);
  lastReadFull_ = rend_ + n == cap_;
  rend_ += n;
  // What the kernel has left after this read; unknown counts as something.
  int left = 1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
    }
  }
  unread_ = left != 0;
  return Read::kOk;
}

// Reads what the socket has (at least one byte) behind the unread bytes.
asio::awaitable<Conn::Read> Conn::fill() {
  for (;;) {
    if (!unread_) {
      auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, useNothrow);
      if (ec) co_return Read::kError;
      unread_ = true;
    }
    Read r = readSome();
    if (r != Read::kWouldBlock) co_return r;
  }
}

asio::awaitable<bool> Conn::awaitBudget() {
  Server::Shared& s = *shared_;
  Server::Shared::Paused paused(sock_.get_executor());
  std::list<Server::Shared::Paused*>::iterator at;
  {
    std::lock_guard<std::mutex> lock(s.budgetMu);
    at = s.paused.insert(s.paused.end(), &paused);
    paused.queued = true;
    paused.share = &headShare_;
  }
  // Leaves the queue however the wait ends (the frame may be destroyed
  // with the io_context).
  struct Unqueue {
    Server::Shared& s;
    Server::Shared::Paused& p;
    std::list<Server::Shared::Paused*>::iterator at;
    ~Unqueue() {
      std::lock_guard<std::mutex> lock(s.budgetMu);
      if (p.queued) s.paused.erase(at);
      p.queued = false;
    }
  } unqueue{s, paused, at};
  for (;;) {
    // A paused connection reads nothing, so it looks every second whether
    // it was reset.
    paused.timer.expires_after(std::chrono::seconds(1));
    co_await paused.timer.async_wait(useNothrow);
    {
      std::lock_guard<std::mutex> lock(s.budgetMu);
      if (!paused.queued) co_return true;
    }
    if (peerEnded()) co_return false;
  }
}

// The connection was reset: nothing it sent can be read any more. A peer
// that only ended its sending side may have sent a whole request before,
// still unread: that connection stays paused.
bool Conn::peerEnded() {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

// Writes what the socket takes now; false on a failure other than a full
// send buffer.
bool Conn::writeNow(std::string_view* data) {
  while (!data->empty()) {
    asio::error_code ec;
    size_t n = sock_.write_some(asio::buffer(data->data(), data->size()), ec);
    if (ec) return ec == asio::error::would_block || ec == asio::error::try_again;
    data->remove_prefix(n);
  }
  return true;
}

asio::awaitable<bool> Conn::writeAll(std::string_view data) {
  while (!data.empty()) {
    asio::error_code ec;
    size_t n = sock_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (!ec) {
      data.remove_prefix(n);
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    auto [wec] = co_await sock_.async_wait(tcp::socket::wait_write, useNothrow);
    if (wec) co_return false;
  }
  co_return true;
}

// Reads and discards the body, at most `maxData` bytes of its data;
// reaching that many means too long.
asio::awaitable<Exchange::Clearing> Conn::drain(int64_t contentLength, uint64_t maxData) {
  BodyReader body(contentLength);
  for (;;) {
    if (rpos_ < rend_) rpos_ += static_cast<uint32_t>(body.Feed(buffered(), maxData));
    if (body.dataRead() >= maxData) co_return Exchange::Clearing::kTooLong;
    if (body.state() == BodyReader::State::kDone) co_return Exchange::Clearing::kCleared;
    if (body.state() == BodyReader::State::kFailed) co_return Exchange::Clearing::kReadError;
    if (co_await fill() != Read::kOk) co_return Exchange::Clearing::kReadError;
  }
}

// The client may still be sending: closing at once could make the system
// reset the connection and destroy the answer in flight. Shut down the
// sending side, give the answer time to arrive, then close.
asio::awaitable<void> Conn::linger() {
  asio::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(sock_.get_executor(), shared_->options.lingerDelay);
  co_await timer.async_wait(useNothrow);
}

// Splits "host:port" into an endpoint.
bool parseListenAddress(std::string_view address, tcp::endpoint* ep, std::string* why) {
  auto hp = SplitHostPort(address, why);
  if (!hp) return false;
  auto port = ParsePort(hp->port);
  if (!port) {
    *why = "invalid port";
    return false;
  }
  asio::ip::address ip = asio::ip::address_v4::any();
  if (!hp->host.empty()) {
    asio::error_code ec;
    ip = asio::ip::make_address(hp->host, ec);
    if (ec) {
      *why = "no such host";
      return false;
    }
  }
  *ep = tcp::endpoint(ip, *port);
  return true;
}

}  // namespace

AcceptRetry AcceptFailureAction(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptRetry::kWait;
    case EINTR:
    case ECONNABORTED:
    // A network error pending on the new connection, reported in its place.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptRetry::kAtOnce;
    case EMFILE:
    case ENFILE:
    case ETIMEDOUT:
      return AcceptRetry::kAfterPause;
  }
  return AcceptRetry::kStop;
}

bool ConfigureAcceptedSocket(int fd) {
  int one = 1, idle = 15, interval = 15, count = 9;
  bool ok = true;
  ok &= ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  ok &= ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0;
  ok &= ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0;
  ok &= ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
  ok &= ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
  return ok;
}

Server::Server(asio::any_io_executor ex, Handler& handler, ServerOptions options)
    : ex_(ex), shared_(std::make_shared<Shared>()), acceptor_(ex) {
  shared_->handler = &handler;
  shared_->options = options;
}

Server::Server(asio::io_context& io, Handler& handler, ServerOptions options)
    : Server(io.get_executor(), handler, options) {}

Server::~Server() = default;

Status Server::Listen(std::string_view address) {
  tcp::endpoint ep;
  std::string why;
  if (!parseListenAddress(address, &ep, &why)) {
    return Error(Sprintf("listen tcp: address %.*s: %s", static_cast<int>(address.size()),
                         address.data(), why.c_str()));
  }
  addressText_ = formatEndpoint(ep);
  auto fail = [&](const char* call, int err) {
    return Error::Wrap(Sprintf("listen tcp %s", addressText_.c_str()),
                       Error::Wrap(call, Error::FromErrno(err)));
  };
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    int err = errno;
    ::close(fd);
    return fail("setsockopt", err);
  }
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  // The system caps the backlog at net.core.somaxconn.
  if (::listen(fd, 65535) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  asio::error_code ec;
  acceptor_.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("listen", ec.value());
  }
  addressText_ = formatEndpoint(acceptor_.local_endpoint());
  return {};
}

tcp::endpoint Server::LocalEndpoint() const { return acceptor_.local_endpoint(); }

size_t Server::HeadBytesCharged() const {
  std::lock_guard<std::mutex> lock(shared_->budgetMu);
  return shared_->charged;
}

void Server::Close() {
  closed_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<Status> Server::Serve() {
  std::chrono::milliseconds delay{0};
  unsigned accepted = 0;
  for (;;) {
    if (closed_) co_return Error("http: Server closed");
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay = std::chrono::milliseconds{0};
      ConfigureAcceptedSocket(fd);
      tcp::socket sock(ex_);
      asio::error_code ec;
      sock.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      sock.non_blocking(true, ec);
      Conn::Park(std::make_unique<Conn>(
          std::move(sock), formatAddress(reinterpret_cast<const sockaddr*>(&sa)), shared_));
      // Let the new connections run now and then while a crowd is waiting.
      if (++accepted % 64 == 0) co_await asio::post(ex_, asio::use_awaitable);
      continue;
    }
    int err = errno;
    AcceptRetry retry = AcceptFailureAction(err);
    if (retry == AcceptRetry::kWait) {
      auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, useNothrow);
      if (closed_) co_return Error("http: Server closed");
      if (ec) co_return Error::FromCode(ec);
      continue;
    }
    if (retry == AcceptRetry::kAtOnce) {
      // Each such failure took one connection off the queue; a stream of
      // them still lets the connections already accepted run.
      if (++accepted % 64 == 0) co_await asio::post(ex_, asio::use_awaitable);
      continue;
    }
    Error failure = Error::Wrap(Sprintf("accept tcp %s", addressText_.c_str()),
                                Error::Wrap("accept4", Error::FromErrno(err)));
    if (retry == AcceptRetry::kStop) co_return failure;
    delay = delay.count() == 0 ? shared_->options.acceptRetryMin : delay * 2;
    if (delay > shared_->options.acceptRetryMax) delay = shared_->options.acceptRetryMax;
    log::Process().Printf("http: Accept error: %s; retrying in %s", failure.Message().c_str(),
                          FormatDuration(delay).c_str());
    asio::steady_timer timer(ex_, delay);
    co_await timer.async_wait(useNothrow);
  }
}

asio::awaitable<Status> ListenAndServe(std::string address, Handler& handler,
                                       ServerOptions options) {
  Server server(co_await asio::this_coro::executor, handler, options);
  if (Status st = server.Listen(address); !st.ok()) co_return st;
  co_return co_await server.Serve();
}

}  // namespace moatline::http
