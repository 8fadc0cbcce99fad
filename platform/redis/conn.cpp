#include "platform/redis/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <tuple>
#include <vector>

#include "platform/base/text.h"
#include "platform/redis/endpoint.h"
#include "platform/redis/errors.h"
#include "platform/runtime/lookup.h"

namespace moatline::redis::detail {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto useNothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes asked of the socket per read.
constexpr size_t kChunk = 16 * 1024;

using IoResult = std::tuple<std::error_code, size_t>;

TcpSocket& lowest(TcpSocket& s) { return s; }
UnixSocket& lowest(UnixSocket& s) { return s; }
TcpSocket& lowest(std::unique_ptr<TlsStream>& s) { return s->next_layer(); }

template <class S>
S& layer(S& s) {
  return s;
}
TlsStream& layer(std::unique_ptr<TlsStream>& s) { return *s; }

template <class S>
asio::awaitable<IoResult> readSome(S& s, asio::mutable_buffer b) {
  co_return co_await s.async_read_some(b, useNothrow);
}

template <class S>
asio::awaitable<IoResult> writeAll(S& s, asio::const_buffer b, asio::steady_timer& timer) {
  auto r = co_await (asio::async_write(s, b, useNothrow) || timer.async_wait(useNothrow));
  if (r.index() == 1) co_return IoResult{make_error_code(Errc::kIoTimeout), 0};
  co_return std::get<0>(std::move(r));
}

std::string errText(std::error_code ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::error::get_system_category()) {
    return ErrnoText(ec.value());
  }
  return ec.message();
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

Error connectTimeout(const std::string& text) {
  return Error(text + ": i/o timeout", make_error_code(Errc::kConnectTimeout));
}

bool parsePort(const std::string& s, uint16_t& port) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535 || s.empty()) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

void setupTcp(TcpSocket& s, std::chrono::seconds keepAlive) {
  std::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(keepAlive.count());
  if (secs > 0) {
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  s.non_blocking(true, ec);
}

// Name resolution cannot be cancelled: the lookup runs on the lookup thread
// (runtime::LookUpTcp, which needs no descriptor of the process) while this
// side waits on a timer that the lookup's completion cancels. A lookup that
// outlasts the deadline is abandoned; its state lives until it completes.
struct Lookup {
  explicit Lookup(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  bool done = false;
  std::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

}  // namespace

PushKind ClassifyPush(const resp::Value& v) {
  if (v.elements.empty() || !v.elements[0].IsString()) return PushKind::kOther;
  const std::string& kind = v.elements[0].str;
  for (const char* k : {"message", "pmessage", "smessage", "subscribe", "unsubscribe", "psubscribe",
                        "punsubscribe", "ssubscribe", "sunsubscribe", "pong"}) {
    if (kind == k) return PushKind::kPubSub;
  }
  for (const char* k : {"MOVING", "MIGRATING", "MIGRATED", "FAILING_OVER", "FAILED_OVER",
                        "SMIGRATING", "SMIGRATED"}) {
    if (kind == k) return PushKind::kMaintenance;
  }
  return PushKind::kOther;
}

Conn::Conn(std::shared_ptr<Shared> shared, Stream stream, std::string network, std::string local,
           std::string remote, runtime::SpareDescriptor spare)
    : shared_(std::move(shared)),
      spare_(std::move(spare)),
      stream_(std::move(stream)),
      network_(std::move(network)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      buf_(kChunk, '\0'),
      readTimer_(shared_->io),
      writeTimer_(shared_->io) {
  id = ++shared_->nextConnId;
  usedAt = Clock::now();
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ec;
  std::visit([&](auto& s) { lowest(s).close(ec); }, stream_);
  spare_.GiveBack();  // into the place the socket left
  readTimer_.cancel();
  writeTimer_.cancel();
}

int Conn::nativeFd() {
  return std::visit([](auto& s) { return static_cast<int>(lowest(s).native_handle()); }, stream_);
}

Error Conn::ioError(const char* op, std::error_code ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return Error::FromCode(make_error_code(Errc::kEof));
  }
  std::string where = std::string(op) + " " + network_ + " " + local_ + "->" + remote_ + ": ";
  if (closed_ && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) {
    return Error(where + "use of closed network connection", make_error_code(Errc::kConnClosed));
  }
  if (ec == make_error_code(Errc::kIoTimeout)) return Error(where + "i/o timeout", ec);
  return Error(where + errText(ec), ec);
}

void Conn::notePending() {
  size_t b = reader_.Buffered();
  if (b > 0 && b <= chunk_) firstPending_ = buf_[chunk_ - b];
}

void Conn::handleMaintenance(const resp::Value&) {
  // TODO: once the opt-in is on, MIGRATING / FAILING_OVER raise the
  // time-outs of this connection, MIGRATED / FAILED_OVER lower them, and
  // MOVING marks it to move to the announced endpoint (hand-off). Not built
  // yet; the frames are consumed so that they are never taken for replies.
}

void Conn::armReadTimer() {
  if (readTimerArmed_ && readTimer_.expiry() <= readDeadline_) return;
  readTimerArmed_ = true;
  uint64_t generation = ++readTimerGeneration_;
  readTimer_.expires_at(readDeadline_);
  readTimer_.async_wait([weak = weak_from_this(), generation](std::error_code ec) {
    auto c = weak.lock();
    // A wait replaced by a nearer deadline ends here too; only the newest
    // one speaks for the timer.
    if (!c || generation != c->readTimerGeneration_) return;
    c->readTimerArmed_ = false;
    if (ec || c->closed_ || !c->reading_) return;
    if (Clock::now() < c->readDeadline_) {
      c->armReadTimer();
      return;
    }
    c->readTimedOut_ = true;
    std::error_code ignored;
    std::visit([&](auto& s) { lowest(s).cancel(ignored); }, c->stream_);
  });
}

void Conn::RestReadTimer() {
  if (!readTimerArmed_ || reading_) return;
  readTimerArmed_ = false;
  ++readTimerGeneration_;
  readTimer_.cancel();
}

asio::awaitable<Result<resp::Value>> Conn::Read(std::optional<Duration> timeout, ReadMode mode) {
  auto self = shared_from_this();
  // One deadline for the whole value, however many reads it takes.
  if (timeout) readDeadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
  for (;;) {
    auto next = reader_.Next();
    notePending();
    if (!next.ok()) {
      broken_ = true;
      co_return next.error();
    }
    if (next.value()) {
      resp::Value& v = *next.value();
      if (v.type == resp::Type::Push) {
        PushKind kind = ClassifyPush(v);
        if (kind == PushKind::kMaintenance) {
          handleMaintenance(v);
        } else if (kind == PushKind::kPubSub && mode == ReadMode::kPush) {
          co_return std::move(v);
        }
        continue;  // never a reply
      }
      co_return std::move(v);
    }
    if (closed_) co_return ioError("read", asio::error::operation_aborted);
    auto buffer = asio::buffer(buf_.data(), buf_.size());
    if (timeout) {
      reading_ = true;
      readTimedOut_ = false;
      armReadTimer();
    }
    auto [ec, n] =
        co_await std::visit([&](auto& s) { return readSome(layer(s), buffer); }, stream_);
    reading_ = false;
    if (readTimedOut_) {
      readTimedOut_ = false;
      if (ec == asio::error::operation_aborted) ec = make_error_code(Errc::kIoTimeout);
    }
    if (ec) {
      broken_ = true;
      co_return ioError("read", ec);
    }
    chunk_ = n;
    reader_.Feed(std::string_view(buf_.data(), n));
    notePending();
  }
}

asio::awaitable<Status> Conn::Write(std::string_view bytes, Duration timeout) {
  auto self = shared_from_this();
  if (closed_) co_return ioError("write", asio::error::operation_aborted);
  // A plain socket usually takes a command at once: try that first and
  // wait (with the time-out) only for what it did not take.
  size_t done = 0;
  std::error_code ec;
  if (auto* tcp = std::get_if<TcpSocket>(&stream_)) {
    done = tcp->write_some(asio::buffer(bytes), ec);
  } else if (auto* unix = std::get_if<UnixSocket>(&stream_)) {
    done = unix->write_some(asio::buffer(bytes), ec);
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    broken_ = true;
    co_return ioError("write", ec);
  }
  if (done == bytes.size()) co_return Status();
  writeTimer_.expires_after(timeout);
  auto rest = asio::buffer(bytes.data() + done, bytes.size() - done);
  auto [wec, n] =
      co_await std::visit([&](auto& s) { return writeAll(layer(s), rest, writeTimer_); }, stream_);
  (void)n;
  if (wec) {
    broken_ = true;
    co_return ioError("write", wec);
  }
  co_return Status();
}

bool Conn::drainPushes() {
  for (;;) {
    auto next = reader_.Next();
    notePending();
    if (!next.ok()) {
      broken_ = true;
      return false;
    }
    if (!next.value()) return reader_.Buffered() == 0 || firstPending_ == '>';
    const resp::Value& v = *next.value();
    if (v.type != resp::Type::Push) return false;
    if (ClassifyPush(v) == PushKind::kMaintenance) handleMaintenance(v);
  }
}

bool Conn::DrainBuffered() {
  if (Broken()) return false;
  return reader_.Buffered() == 0 || drainPushes();
}

bool Conn::CheckIdle() {
  if (Broken()) return false;
  int fd = nativeFd();
  // Bounded: a server that keeps sending push frames does not hold us here.
  for (int round = 0; round < 16; ++round) {
    char first;
    ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;  // nothing waiting: healthy
    }
    if (n == 0) return false;  // closed by the server
    // Data arrived while idle. Only push frames are expected (RESP3); a
    // reply nobody asked for means the connection is out of step.
    bool pushAhead = reader_.Buffered() > 0 ? firstPending_ == '>' : first == '>';
    if (!resp3 || !pushAhead) return false;
    ssize_t r = ::recv(fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (r <= 0) return false;
    chunk_ = static_cast<size_t>(r);
    reader_.Feed(std::string_view(buf_.data(), chunk_));
    notePending();
    if (!drainPushes()) return false;
  }
  return true;
}

asio::awaitable<Result<std::shared_ptr<Conn>>> DialOnce(std::shared_ptr<Shared> sh,
                                                        std::string address) {
  asio::io_context& io = sh->io;
  asio::steady_timer timer(io);
  timer.expires_after(sh->opts.dialTimeout);

  if (!address.empty() && address[0] == '/') {
    const std::string what = "dial unix " + address;
    // Declared before the socket: a failed dial closes the socket first,
    // then gives the spare back. async_connect opens the socket as it is
    // called, in this same step of the I/O thread, so nothing else can take
    // the spare's place first.
    runtime::SpareDescriptor spare = runtime::RedisReserve().Release();
    UnixSocket sock(io);
    if (address.size() >= sizeof(sockaddr_un::sun_path)) {
      co_return Error(what + ": connect: " + ErrnoText(ENAMETOOLONG),
                      std::error_code(ENAMETOOLONG, std::system_category()));
    }
    auto r =
        co_await (sock.async_connect(asio::local::stream_protocol::endpoint(address), useNothrow) ||
                  timer.async_wait(useNothrow));
    if (r.index() == 1) co_return connectTimeout(what);
    auto [ec] = std::get<0>(r);
    if (ec) co_return Error(what + ": connect: " + errText(ec), ec);
    sock.non_blocking(true, ec);
    co_return std::make_shared<Conn>(sh, Stream(std::move(sock)), "unix", "@", address,
                                     std::move(spare));
  }

  std::string why;
  auto hp = SplitHostPort(address, &why);
  if (!hp) {
    // Like any other failure to reach the address, a malformed one is a
    // network error (retried).
    co_return Error("dial tcp: address " + address + ": " + why,
                    std::error_code(EINVAL, std::system_category()));
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::error_code aec;
  asio::ip::address ip = asio::ip::make_address(hp->host, aec);
  uint16_t port = 0;
  if (!aec && parsePort(hp->port, port)) {
    endpoints.emplace_back(ip, port);
  } else {
    auto lookup = std::make_shared<Lookup>(io);
    lookup->timer.expires_at(timer.expiry());  // the dial time-out covers the lookup too
    runtime::LookUpTcp(io, hp->host, hp->port,
                       [lookup](std::error_code ec, std::vector<asio::ip::tcp::endpoint> found) {
                         lookup->done = true;
                         lookup->ec = ec;
                         lookup->endpoints = std::move(found);
                         lookup->timer.cancel();
                       });
    co_await lookup->timer.async_wait(useNothrow);
    if (!lookup->done) co_return connectTimeout("dial tcp: lookup " + hp->host);
    if (lookup->ec) {
      co_return Error("dial tcp: lookup " + hp->host + ": " + errText(lookup->ec), lookup->ec);
    }
    endpoints = std::move(lookup->endpoints);
    if (endpoints.empty()) {
      co_return Error("dial tcp: lookup " + hp->host + ": no such host",
                      asio::error::host_not_found);
    }
  }

  // Each address in turn, all within the one dial time-out; the first
  // failure is the one reported.
  std::optional<Error> first;
  for (const auto& ep : endpoints) {
    const std::string what = "dial tcp " + endpointText(ep);
    runtime::SpareDescriptor spare = runtime::RedisReserve().Release();
    TcpSocket sock(io);
    auto r = co_await (sock.async_connect(ep, useNothrow) || timer.async_wait(useNothrow));
    if (r.index() == 1) co_return connectTimeout(what);
    auto [ec] = std::get<0>(r);
    if (ec) {
      if (!first) first = Error(what + ": connect: " + errText(ec), ec);
      continue;
    }
    setupTcp(sock, sh->opts.keepAlive);
    std::string local = endpointText(sock.local_endpoint(ec));
    std::string remote = endpointText(ep);
    if (!sh->tls) {
      co_return std::make_shared<Conn>(sh, Stream(std::move(sock)), "tcp", local, remote,
                                       std::move(spare));
    }
    auto stream = std::make_unique<TlsStream>(std::move(sock), sh->tls->Native());
    Status prepared = sh->tls->PrepareStream(stream->native_handle(), TlsServerName(address));
    if (!prepared) co_return prepared.error();
    auto h = co_await (stream->async_handshake(asio::ssl::stream_base::client, useNothrow) ||
                       timer.async_wait(useNothrow));
    if (h.index() == 1) co_return connectTimeout("tls: handshake");
    auto [hec] = std::get<0>(h);
    if (hec == asio::error::eof || hec == asio::ssl::error::stream_truncated) {
      co_return Error("tls: handshake: EOF", make_error_code(Errc::kEof));
    }
    if (tls::IsTlsError(hec)) {
      co_return Error(tls::HandshakeErrorText(stream->native_handle(), hec), hec);
    }
    if (hec) co_return Error("tls: handshake: " + errText(hec), hec);
    co_return std::make_shared<Conn>(sh, Stream(std::move(stream)), "tcp", local, remote,
                                     std::move(spare));
  }
  co_return *first;
}

namespace {

// A handshake step's I/O failure; its time-out is one of getting a
// connection, never retried.
Error stepFailure(const Error& e) {
  if (e.Code() == make_error_code(Errc::kIoTimeout)) {
    return Error(e.Message(), make_error_code(Errc::kConnectTimeout));
  }
  return e;
}

// Writes `bytes` and reads `replies` replies, returning the last one.
asio::awaitable<Result<resp::Value>> exchange(Conn& c, const std::string& bytes, const Options& o,
                                              int replies = 1) {
  Status w = co_await c.Write(bytes, o.writeTimeout);
  if (!w) co_return stepFailure(w.error());
  std::optional<resp::Value> last;
  for (int i = 0; i < replies; ++i) {
    auto r = co_await c.Read(o.readTimeout, ReadMode::kReply);
    if (!r) co_return stepFailure(r.error());
    last = std::move(r.value());
  }
  co_return std::move(*last);
}

std::string command(const std::vector<std::string>& args) {
  std::string out;
  resp::AppendCommand(out, args);
  return out;
}

}  // namespace

asio::awaitable<Status> RunHandshake(Conn& c, Shared& sh) {
  const Options& o = sh.opts;

  // 1. HELLO 3, logging in at the same time when there is a password.
  // (Commands are built as named vectors: GCC 12 mishandles braced lists
  // of string literals inside a co_await expression.)
  std::vector<std::string> hello{std::string("hello"), std::string("3")};
  if (!o.password.empty()) {
    hello.push_back("auth");
    hello.push_back(o.user.empty() ? std::string("default") : o.user);
    hello.push_back(o.password);
  }
  auto r = co_await exchange(c, command(hello), o);
  if (!r) co_return r.error();
  const bool helloRefused = r->IsError();
  c.resp3 = !helloRefused;

  // 2. A server that refused HELLO keeps its default protocol; log in apart.
  if (helloRefused && !o.password.empty()) {
    std::vector<std::string> auth{std::string("auth")};
    if (!o.user.empty()) auth.push_back(o.user);
    auth.push_back(o.password);
    r = co_await exchange(c, command(auth), o);
    if (!r) co_return r.error();
    if (r->IsError()) co_return ReplyError(r->str);
  }

  // 3. The database; a negative number selects nothing.
  if (o.db > 0) {
    std::vector<std::string> select{std::string("select"), std::to_string(o.db)};
    r = co_await exchange(c, command(select), o);
    if (!r) co_return r.error();
    if (r->IsError()) co_return ReplyError(r->str);
  }

  // 4. Maintenance notifications: one opt-in state for the whole client.
  if (sh.optIn != OptIn::kOff) {
    std::vector<std::string> optIn{std::string("client"), std::string("maint_notifications"),
                                   std::string("on"), std::string("moving-endpoint-type"),
                                   sh.endpointType};
    r = co_await exchange(c, command(optIn), o);
    if (!r) co_return r.error();
    if (!r->IsError()) {
      if (sh.optIn == OptIn::kAutomatic) sh.optIn = OptIn::kOn;
    } else if (sh.optIn == OptIn::kAutomatic) {
      sh.optIn = OptIn::kOff;  // for good: later connections skip the step
    } else if (sh.optIn == OptIn::kOn) {
      co_return ReplyError(r->str);
    }
  }

  // 5. Library name and version, written together; servers without CLIENT
  // SETINFO answer with error replies, which are ignored.
  std::vector<std::string> libName{std::string("client"), std::string("setinfo"),
                                   std::string("LIB-NAME"), o.libName};
  std::vector<std::string> libVer{std::string("client"), std::string("setinfo"),
                                  std::string("LIB-VER"), o.libVersion};
  std::string info = command(libName) + command(libVer);
  r = co_await exchange(c, info, o, 2);
  if (!r) co_return r.error();
  co_return Status();
}

}  // namespace moatline::redis::detail
