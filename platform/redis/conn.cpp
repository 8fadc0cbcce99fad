#include "platform/redis/conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <tuple>
#include <vector>

#include "platform/redis/errors.h"
#include "platform/redis/push.h"

namespace moatline::redis::detail {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto useNothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Bytes asked of the socket per read.
constexpr size_t kChunk = 16 * 1024;

using IoResult = std::tuple<std::error_code, size_t>;

resp::Limits readerLimits(const Options& o) {
  resp::Limits l;
  l.maxValueCost = o.maxValueCost;
  return l;
}

TcpSocket& lowest(TcpSocket& s) { return s; }
UnixSocket& lowest(UnixSocket& s) { return s; }
template <class S>
auto& lowest(std::unique_ptr<asio::ssl::stream<S>>& s) {
  return s->next_layer();
}

template <class S>
S& layer(S& s) {
  return s;
}
template <class S>
asio::ssl::stream<S>& layer(std::unique_ptr<asio::ssl::stream<S>>& s) {
  return *s;
}

template <class S>
asio::awaitable<IoResult> readSome(S& s, asio::mutable_buffer b, asio::cancellation_slot slot) {
  co_return co_await s.async_read_some(b, asio::bind_cancellation_slot(slot, useNothrow));
}

template <class S>
asio::awaitable<IoResult> writeAll(S& s, asio::const_buffer b, asio::steady_timer& timer) {
  auto r = co_await (asio::async_write(s, b, useNothrow) || timer.async_wait(useNothrow));
  if (r.index() == 1) co_return IoResult{make_error_code(Errc::kIoTimeout), 0};
  co_return std::get<0>(std::move(r));
}

}  // namespace

Conn::Conn(std::shared_ptr<Shared> shared, Stream stream, std::string network, std::string local,
           std::string remote, runtime::SpareDescriptor spare)
    : shared_(std::move(shared)),
      spare_(std::move(spare)),
      stream_(std::move(stream)),
      network_(std::move(network)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      reader_(readerLimits(shared_->opts)),
      buf_(kChunk, '\0'),
      readTimer_(shared_->io),
      writeTimer_(shared_->io),
      maint_(shared_->opts.maintenanceTimeout) {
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
  restReadTimer();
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
  return Error(where + ErrorCodeText(ec), ec);
}

void Conn::handleMaintenance(const resp::Value& v) {
  // Without the opt-in the server sends none; should one come, it is dropped.
  if (shared_->optIn != OptIn::kOn) return;
  // An announcement that cannot be followed: this connection is done.
  if (maint_.OnFrame(v, Clock::now()) == MaintenanceState::Effect::kClose) broken_ = true;
}

bool Conn::MarkedUnusable() const { return maint_.Unusable(Clock::now()); }

std::optional<std::string> Conn::MoveEndpoint() const { return maint_.DueEndpoint(Clock::now()); }

bool Conn::MoveDue() const { return maint_.MarkedToMove(Clock::now()); }

namespace {

template <class S>
asio::awaitable<std::error_code> waitRead(S& s) {
  auto [ec] = co_await s.async_wait(asio::socket_base::wait_read, useNothrow);
  co_return ec;
}

}  // namespace

asio::awaitable<void> Conn::WaitReadable() {
  auto self = shared_from_this();
  if (closed_) co_return;
  co_await std::visit([](auto& s) { return waitRead(lowest(s)); }, stream_);
}

void Conn::CancelWait() {
  if (closed_) return;
  std::error_code ec;
  std::visit([&](auto& s) { lowest(s).cancel(ec); }, stream_);
}

void Conn::armReadTimer(Clock::time_point deadline) {
  if (readTimerAt_ == deadline) return;
  readTimerAt_ = deadline;
  uint64_t generation = ++readTimerGeneration_;
  readTimer_.expires_at(deadline);
  readTimer_.async_wait([weak = weak_from_this(), generation](std::error_code ec) {
    auto c = weak.lock();
    // A wait replaced by another deadline, or rested, ends here.
    if (ec || !c || generation != c->readTimerGeneration_) return;
    c->readTimerAt_.reset();
    c->readExpired_ = true;
    // Only the read waiting now is cancelled; a write under way goes on.
    c->readCancel_.emit(asio::cancellation_type::terminal);
  });
}

void Conn::restReadTimer() {
  if (!readTimerAt_) return;
  readTimerAt_.reset();
  ++readTimerGeneration_;
  readTimer_.cancel();
}

asio::awaitable<std::error_code> Conn::readChunk() {
  auto buffer = asio::buffer(buf_.data(), buf_.size());
  auto [ec, n] = co_await std::visit(
      [&](auto& s) { return readSome(layer(s), buffer, readCancel_.slot()); }, stream_);
  if (ec == asio::error::operation_aborted && readExpired_ && !closed_) {
    ec = make_error_code(Errc::kIoTimeout);
  }
  if (!ec) {
    reader_.Feed(std::string_view(buf_.data(), n));
  }
  co_return ec;
}

asio::awaitable<Result<resp::Value>> Conn::Read(std::optional<Duration> timeout, ReadMode mode) {
  auto self = shared_from_this();
  readExpired_ = false;
  // One deadline for the whole value, however many reads it takes.
  const Clock::time_point start = Clock::now();
  auto deadlineNow = [&]() -> std::optional<Clock::time_point> {
    auto t = maint_.Timeout(timeout, Clock::now());
    if (!t) return std::nullopt;
    return start + std::chrono::duration_cast<Clock::duration>(*t);
  };
  std::optional<Clock::time_point> deadline = deadlineNow();
  for (;;) {
    auto next = reader_.Next();
    if (!next.ok()) {
      broken_ = true;
      restReadTimer();
      co_return next.error();
    }
    if (next.value()) {
      resp::Value& v = *next.value();
      if (v.type == resp::Type::Push) {
        switch (RoutePush(v, mode)) {
          case PushRoute::kMaintenance:
            handleMaintenance(v);
            deadline = deadlineNow();  // a raise applies to the read under way
            break;
          case PushRoute::kReturn:
            restReadTimer();
            co_return std::move(v);
          case PushRoute::kDrop:
            break;
        }
        continue;  // never a reply
      }
      restReadTimer();
      co_return std::move(v);
    }
    if (closed_) co_return ioError("read", asio::error::operation_aborted);
    if (deadline) {
      if (readExpired_ || Clock::now() >= *deadline) {
        broken_ = true;
        restReadTimer();
        co_return ioError("read", make_error_code(Errc::kIoTimeout));
      }
      armReadTimer(*deadline);
    }
    std::error_code ec = co_await readChunk();
    if (ec) {
      broken_ = true;
      restReadTimer();
      co_return ioError("read", ec);
    }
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
  writeTimer_.expires_after(*maint_.Timeout(timeout, Clock::now()));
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
    if (!next.ok()) {
      broken_ = true;
      return false;
    }
    // Only part of a push frame may wait: the next read consumes it first.
    if (!next.value()) {
      return reader_.Buffered() == 0 || reader_.PendingType() == resp::Type::Push;
    }
    const resp::Value& v = *next.value();
    if (v.type != resp::Type::Push) return false;
    // Not reading for anyone: a push frame is never returned here.
    if (RoutePush(v, ReadMode::kReply) == PushRoute::kMaintenance) handleMaintenance(v);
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
    char first;  // only whether anything waits: the reader judges the bytes
    ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing waiting: healthy, unless a notification broke it.
      return (errno == EAGAIN || errno == EWOULDBLOCK) && !broken_;
    }
    if (n == 0) return false;  // closed by the server
    // Data arrived while idle. Only push frames are expected (RESP3); a
    // reply nobody asked for means the connection is out of step, which
    // the reader finds once it has the bytes.
    if (!resp3) return false;
    ssize_t r = ::recv(fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (r <= 0) return false;
    reader_.Feed(std::string_view(buf_.data(), static_cast<size_t>(r)));
    if (!drainPushes()) return false;
  }
  return !broken_;
}

asio::awaitable<Result<bool>> Conn::ConsumePushes(Duration timeout) {
  auto self = shared_from_this();
  if (Broken()) co_return false;
  // Bounded: a server that keeps sending push frames does not hold us here.
  for (int round = 0; round < 16; ++round) {
    if (reader_.Buffered() > 0 && !drainPushes()) co_return false;
    pollfd p{nativeFd(), POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    // Nothing waiting, or only part of a push frame, which the next read
    // consumes before its reply.
    if (ready <= 0) co_return !broken_;
    readExpired_ = false;
    armReadTimer(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    *maint_.Timeout(timeout, Clock::now())));
    std::error_code ec = co_await readChunk();
    restReadTimer();
    if (ec) {
      broken_ = true;
      co_return ioError("read", ec);
    }
  }
  co_return (reader_.Buffered() == 0 || drainPushes()) && !broken_;
}

asio::awaitable<Status> RunHandshake(Conn& c, Shared& sh) {
  const Options& o = sh.opts;
  Handshake machine(o, sh.optIn, sh.endpointType);
  Handshake::Action a = machine.Start();
  for (;;) {
    if (a.optIn) sh.optIn = *a.optIn;
    switch (a.kind) {
      case Handshake::Action::Kind::kWrite: {
        Status w = co_await c.Write(a.bytes, o.writeTimeout);
        if (!w) {
          a = machine.OnFailure(w.error());
          break;
        }
        a.kind = Handshake::Action::Kind::kRead;
        [[fallthrough]];
      }
      case Handshake::Action::Kind::kRead: {
        auto r = co_await c.Read(o.readTimeout, ReadMode::kReply);
        machine.ObserveOptIn(sh.optIn);
        a = r ? machine.OnReply(r.value()) : machine.OnFailure(r.error());
        break;
      }
      case Handshake::Action::Kind::kDone:
        c.resp3 = machine.Resp3();
        co_return Status();
      case Handshake::Action::Kind::kFail:
        co_return a.error;
    }
  }
}

}  // namespace moatline::redis::detail
