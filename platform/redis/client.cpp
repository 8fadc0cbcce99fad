#include "platform/redis/client.h"

#include <sched.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <cassert>
#include <exception>

#include "platform/log/log.h"
#include "platform/redis/conn.h"
#include "platform/redis/dial.h"
#include "platform/redis/endpoint.h"
#include "platform/runtime/io_thread.h"

namespace moatline::redis {

using detail::Clock;
using detail::Conn;
using detail::Shared;

namespace {

// Runs `f` when the scope ends, by return or by exception.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

using namespace asio::experimental::awaitable_operators;
constexpr auto useNothrow = asio::experimental::as_tuple(asio::use_awaitable);

Error contextError(const Context& ctx) {
  return Error::FromCode(
      make_error_code(ctx.Cancelled() ? Errc::kCanceled : Errc::kDeadlineExceeded));
}

Error closedError() { return Error::FromCode(make_error_code(Errc::kClosed)); }

}  // namespace

int DefaultPoolSize() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n < 1) n = 1;
  return 10 * n;
}

struct Client::SlotWaiter {
  explicit SlotWaiter(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  bool granted = false;
};

Result<std::shared_ptr<Client>> Client::Create(Options options) {
  return Create(std::move(options), runtime::IoContext());
}

Result<std::shared_ptr<Client>> Client::Create(Options options, asio::io_context& io) {
  assert(options.maxAttempts >= 1);
  int poolSize = options.poolSize > 0 ? options.poolSize : DefaultPoolSize();
  auto shared = std::make_shared<Shared>(std::move(options), io);
  if (shared->opts.tls) {
    auto ctx = tls::ClientContext::Create();
    if (!ctx) return ctx.error();
    shared->tls = std::move(ctx.value());
  }
  shared->endpointType = redis::EndpointType(shared->opts.address, shared->opts.tls);
  shared->address = shared->opts.address;
  return std::shared_ptr<Client>(new Client(std::move(shared), poolSize));
}

Client::Client(std::shared_ptr<Shared> shared, int poolSize)
    : shared_(std::move(shared)),
      io_(shared_->io),
      poolSize_(poolSize),
      breaker_(poolSize),
      handoffs_(poolSize, shared_->opts.handoffBrake),
      rng_(std::random_device{}()) {}

Client::~Client() {
  shared_->closed = true;
  for (auto& c : idle_) c->Close();
}

const Options& Client::options() const { return shared_->opts; }
const std::string& Client::EndpointType() const { return shared_->endpointType; }
const std::string& Client::Address() const { return shared_->address; }
void Client::MoveTo(std::string address) { shared_->address = std::move(address); }
bool Client::IsClosed() const { return shared_->closed; }

PoolStats Client::Stats() const {
  PoolStats s;
  s.hits = counters_.hits;
  s.misses = counters_.misses;
  s.timeouts = counters_.timeouts;
  s.staleConns = counters_.staleConns;
  s.retries = counters_.retries;
  s.totalConns = counters_.totalConns;
  s.idleConns = counters_.idleConns;
  return s;
}

void Client::Close() {
  if (shared_->closed.exchange(true)) return;
  asio::dispatch(io_, [self = shared_from_this()] { self->closeOnIo(); });
}

void Client::closeOnIo() {
  for (auto& c : idle_) discard(*c);
  idle_.clear();
  counters_.idleConns = 0;
  // Waiters wake up, see the client closed and leave the queue themselves.
  for (SlotWaiter* w : waiters_) w->timer.cancel();
}

asio::awaitable<Result<resp::Value>> Client::Do(Context ctx, std::vector<std::string> args) {
  auto self = shared_from_this();
  // An empty array is no command: the server would wait for one.
  if (args.empty())
    co_return Error("redis: empty command", std::make_error_code(std::errc::invalid_argument));
  std::string command;
  resp::AppendCommand(command, args);
  std::optional<Error> last;
  for (int n = 0; n < shared_->opts.maxAttempts; ++n) {
    if (n > 0) {
      ++counters_.retries;
      Status slept =
          co_await sleep(ctx, Backoff(n, shared_->opts.minBackoff, shared_->opts.maxBackoff, rng_));
      if (!slept) co_return slept.error();
    }
    Result<resp::Value> r = co_await attempt(ctx, command);
    if (r.ok() || !ShouldRetry(r.error())) co_return r;
    last = r.error();
  }
  co_return *last;
}

asio::awaitable<std::optional<Result<resp::Value>>> Client::doOptional(
    std::shared_ptr<Client> self, Context ctx, std::vector<std::string> args) {
  co_return co_await self->Do(std::move(ctx), std::move(args));
}

Result<resp::Value> Client::DoBlocking(Context ctx, std::vector<std::string> args) {
  assert(!runtime::OnIoThread());
  assert(!io_.get_executor().running_in_this_thread());
  auto future = asio::co_spawn(io_, doOptional(shared_from_this(), std::move(ctx), std::move(args)),
                               asio::use_future);
  return std::move(*future.get());
}

asio::awaitable<Result<resp::Value>> Client::attempt(const Context& ctx,
                                                     const std::string& command) {
  auto got = co_await getConn(ctx);
  if (!got) co_return got.error();
  std::shared_ptr<Conn> c = std::move(got.value());
  // Whatever is thrown before the release, the connection is closed and
  // its slot goes back.
  ScopeExit onThrow([this, &c] {
    if (!c) return;
    discard(*c);
    releaseSlot();
  });
  const Options& o = shared_->opts;
  Result<resp::Value> r = Error("");
  Status written = co_await c->Write(command, o.writeTimeout);
  if (o.faultHook) o.faultHook("written");
  if (!written) {
    r = written.error();
  } else {
    // One deadline for the whole reply, set once the command is written.
    r = co_await c->Read(o.readTimeout, ReadMode::kReply);
    if (r.ok() && r->IsError()) r = ReplyError(r->str);
  }
  release(std::move(c), r.ok() ? nullptr : &r.error());
  co_return r;
}

void Client::release(std::shared_ptr<Conn> c, const Error* failure) {
  IdleFacts f;
  f.usable = !shared_->closed && (failure == nullptr || KeepsConnection(*failure)) &&
             c->DrainBuffered();
  f.moveAt = c->MoveAt();
  f.now = Clock::now();
  IdleVerdict v = JudgeIdle(f);
  act(std::move(c), v);
  releaseSlot();
}

// Acts on the verdict for a connection that is neither idle nor in use.
void Client::act(std::shared_ptr<Conn> c, const IdleVerdict& v) {
  switch (v.action) {
    case IdleVerdict::Action::kKeep:
      putIdle(std::move(c), v.lookAgainAt);
      return;
    case IdleVerdict::Action::kHandoff:
      // Serves no further command: moved in the background, the caller goes on.
      startHandoff(std::move(c));
      return;
    case IdleVerdict::Action::kClose:
      discard(*c);
      return;
  }
}

void Client::discard(Conn& c) {
  c.Close();
  --counters_.totalConns;
}

void Client::putIdle(std::shared_ptr<Conn> c, std::optional<Clock::time_point> lookAgainAt) {
  c->usedAt = Clock::now();
  idle_.push_back(c);
  ++counters_.idleConns;
  // Only a server with maintenance notifications has anything to say to an
  // idle connection that cannot wait until it is next taken.
  if (shared_->optIn == OptIn::kOn) {
    asio::co_spawn(io_, watchIdle(weak_from_this(), std::move(c), lookAgainAt),
                   MOATLINE_REDIS_ESCAPED("redis: background task failed"));
  }
}

// Removes `c` from the idle list; false when it was not there.
bool Client::takeIdle(const std::shared_ptr<Conn>& c) {
  auto it = std::find(idle_.rbegin(), idle_.rend(), c);  // mostly the last one
  if (it == idle_.rend()) return false;
  idle_.erase(std::next(it).base());
  --counters_.idleConns;
  ++c->idleTurn;
  c->CancelWait();
  return true;
}

// Watches an idle connection: looked at when bytes arrive on it, and when
// a move announced on it comes due (even if nothing arrives).
asio::awaitable<void> Client::watchIdle(std::weak_ptr<Client> weak, std::shared_ptr<Conn> c,
                                        std::optional<Clock::time_point> lookAgainAt) {
  const uint64_t turn = c->idleTurn;
  asio::steady_timer due(c->Io());
  for (;;) {
    bool readable = true;
    if (lookAgainAt) {
      due.expires_at(*lookAgainAt);
      auto first = co_await (c->WaitReadable() || due.async_wait(useNothrow));
      readable = first.index() == 0;
    } else {
      co_await c->WaitReadable();
    }
    auto self = weak.lock();
    // Taken meanwhile (the wait was cancelled), or the client is gone.
    if (!self || c->idleTurn != turn || c->IsClosed()) co_return;
    IdleFacts f;
    if (readable && c->IsTls()) {
      auto r = co_await c->ConsumePushes(self->shared_->opts.readTimeout);
      if (c->idleTurn != turn) co_return;
      f.usable = r.ok() && r.value();
    } else if (readable) {
      f.usable = c->CheckIdle();
    } else {
      f.usable = !c->Broken();
    }
    // (An unreadable announcement breaks the connection: not usable.)
    f.moveAt = c->MoveAt();
    f.now = Clock::now();
    IdleVerdict v = JudgeIdle(f);
    if (v.action == IdleVerdict::Action::kKeep) {
      lookAgainAt = v.lookAgainAt;
      continue;
    }
    self->takeIdle(c);
    if (v.action == IdleVerdict::Action::kClose) ++self->counters_.staleConns;
    self->act(std::move(c), v);
    co_return;
  }
}

void Client::startHandoff(std::shared_ptr<Conn> c) {
  // The announced endpoint, or the client's current address.
  std::string endpoint = c->MoveEndpoint().value_or(shared_->address);
  if (!handoffs_.TryStart(endpoint, Clock::now())) {
    // One hand-off per endpoint at a time, none to one that just failed:
    // this connection closes instead, and the pool dials afresh when it
    // needs one.
    discard(*c);
    return;
  }
  asio::co_spawn(io_, handoff(weak_from_this(), shared_, std::move(c), std::move(endpoint)),
                 MOATLINE_REDIS_ESCAPED("redis: background task failed"));
}

void Client::fallBack(const std::string& dead) {
  const std::string& configured = shared_->opts.address;
  if (shared_->address != dead || dead == configured) return;
  MOATLINE_REDIS_LOGF("redis: moved endpoint %s unreachable, back to %s", dead.c_str(),
                      configured.c_str());
  shared_->address = configured;
}

asio::awaitable<void> Client::handoff(std::weak_ptr<Client> weak, std::shared_ptr<Shared> sh,
                                      std::shared_ptr<Conn> old, std::string endpoint) {
  const Options& o = sh->opts;
  // However it ends, the endpoint is free for the next hand-off (braked
  // when this one did not move the connection).
  bool moved = false;
  ScopeExit finished([&weak, &endpoint, &moved] {
    if (auto self = weak.lock()) self->handoffs_.Finished(endpoint, !moved, Clock::now());
  });
  asio::steady_timer pause(sh->io);
  int attempt = 1;
  for (; attempt <= o.handoffTries && !sh->closed; ++attempt) {
    MOATLINE_REDIS_LOGF("conn[%d] Retry %d: %s to %s(was %s)", old->id, attempt,
                        "Performing handoff", endpoint.c_str(), old->Remote().c_str());
    auto dialled = co_await detail::DialOnce(sh, endpoint, /*fromReserve=*/false);
    if (!dialled) {
      pause.expires_after(o.handoffPause);
      co_await pause.async_wait(useNothrow);
      continue;
    }
    std::shared_ptr<Conn> fresh = std::move(dialled.value());
    fresh->RaiseUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(o.handoffRaise));
    Status hs = co_await detail::RunHandshake(*fresh, *sh);
    auto self = weak.lock();
    if (!hs || !self || sh->closed) {
      fresh->Close();
      break;
    }
    MOATLINE_REDIS_LOGF("conn[%d] %s to %s", old->id, "handoff succeeded", endpoint.c_str());
    fresh->id = old->id;
    old->Close();
    self->putIdle(std::move(fresh), std::nullopt);
    moved = true;
    co_return;
  }
  // Tries spent or the handshake failed: the connection leaves the pool.
  old->Close();
  auto self = weak.lock();
  if (!self) co_return;
  --self->counters_.totalConns;
  if (attempt > o.handoffTries) self->fallBack(endpoint);
}

namespace {

// Shortens `wait` to what is left of the context's deadline; true when the
// deadline, not the wait itself, now bounds it.
bool capByDeadline(const Context& ctx, Clock::duration& wait) {
  auto deadline = ctx.Deadline();
  if (!deadline) return false;
  auto left = *deadline - Clock::now();
  if (left >= wait) return false;
  wait = left;
  return true;
}

}  // namespace

asio::awaitable<Status> Client::acquireSlot(const Context& ctx) {
  if (slotsInUse_ < poolSize_ && waiters_.empty()) {
    ++slotsInUse_;
    co_return Status();
  }
  auto wait = std::chrono::duration_cast<Clock::duration>(shared_->opts.poolTimeout);
  bool contextBound = capByDeadline(ctx, wait);
  SlotWaiter w(io_);
  waiters_.push_back(&w);
  w.timer.expires_after(wait);
  co_await w.timer.async_wait(useNothrow);
  if (w.granted) {
    // The slot was handed over by releaseSlot.
    if (shared_->closed) {
      releaseSlot();
      co_return closedError();
    }
    co_return Status();
  }
  std::erase(waiters_, &w);
  if (shared_->closed) co_return closedError();
  if (contextBound || ctx.Done()) co_return contextError(ctx);
  ++counters_.timeouts;
  co_return Error::FromCode(make_error_code(Errc::kPoolTimeout));
}

void Client::releaseSlot() {
  if (!waiters_.empty()) {
    // Hand the slot straight to the longest waiter.
    SlotWaiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    w->timer.cancel();
    return;
  }
  --slotsInUse_;
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Client::getConn(const Context& ctx) {
  if (shared_->closed) co_return closedError();
  if (ctx.Done()) co_return contextError(ctx);
  Status slot = co_await acquireSlot(ctx);
  if (!slot) co_return slot.error();
  // The slot goes back if anything below throws.
  bool handedOut = false;
  ScopeExit onThrow([this, &handedOut] {
    if (!handedOut) releaseSlot();
  });
  const Options& o = shared_->opts;
  while (!idle_.empty()) {
    std::shared_ptr<Conn> c = idle_.back();
    takeIdle(c);
    const auto idleFor = Clock::now() - c->usedAt;
    IdleFacts f;
    f.usable = idleFor < o.idleExpiry;
    if (f.usable && !c->IsTls()) {
      // Without TLS the socket can be peeked at: a connection the server
      // closed, or one holding a stray reply, is never used.
      f.usable = c->CheckIdle();
    } else if (f.usable && idleFor > o.idlePushCheck) {
      // Over TLS, push frames waiting on a connection idle for a while are
      // read first; an end of stream found there fails the attempt.
      auto consumed = co_await c->ConsumePushes(o.readTimeout);
      if (!consumed) {
        discard(*c);
        co_return consumed.error();
      }
      f.usable = consumed.value();
    }
    f.moveAt = c->MoveAt();
    f.now = Clock::now();
    IdleVerdict v = JudgeIdle(f);
    if (v.action != IdleVerdict::Action::kKeep) {
      if (v.action == IdleVerdict::Action::kClose) ++counters_.staleConns;
      act(std::move(c), v);
      continue;
    }
    ++counters_.hits;
    handedOut = true;
    co_return c;
  }
  ++counters_.misses;
  auto fresh = co_await newConn();
  handedOut = fresh.ok();
  co_return fresh;
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Client::newConn() {
  if (auto open = breaker_.FailFast()) co_return *open;
  auto dialled = co_await dialCycle();
  if (!dialled) co_return dialled.error();
  std::shared_ptr<Conn> c = std::move(dialled.value());
  Status hs = co_await detail::RunHandshake(*c, *shared_);
  if (!hs) {
    c->Close();
    co_return hs.error();
  }
  if (shared_->closed) {
    c->Close();
    co_return closedError();
  }
  ++counters_.totalConns;
  co_return c;
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Client::dialCycle() {
  const Options& o = shared_->opts;
  const auto start = Clock::now();
  int attempts = 0;
  std::optional<Error> last;
  asio::steady_timer pause(io_);
  // The address of this cycle: a move may change the client's meanwhile.
  const std::string dialled = shared_->address;
  for (;;) {
    ++attempts;
    auto r = co_await detail::DialOnce(shared_, dialled);
    if (r) co_return r;
    last = r.error();
    pause.expires_after(o.dialPause);
    co_await pause.async_wait(useNothrow);
    if (attempts >= o.dialAttempts || Clock::now() - start >= o.dialCycleLimit || shared_->closed) {
      break;
    }
  }
  MOATLINE_REDIS_LOGF("redis: connection pool: failed to dial after %d attempts: %s", attempts,
                      last->Message().c_str());
  fallBack(dialled);
  if (breaker_.OnCycleFailed(*last)) {
    asio::co_spawn(io_, probe(weak_from_this(), shared_),
                   MOATLINE_REDIS_ESCAPED("redis: background task failed"));
  }
  co_return *last;
}

asio::awaitable<void> Client::probe(std::weak_ptr<Client> weak, std::shared_ptr<Shared> shared) {
  asio::steady_timer pause(shared->io);
  while (!shared->closed) {
    auto r = co_await detail::DialOnce(shared, shared->address);
    auto self = weak.lock();
    if (!self) co_return;
    if (r) {
      r.value()->Close();
      self->breaker_.OnProbeConnected();
      co_return;
    }
    self->breaker_.OnProbeFailed(r.error());
    self.reset();
    pause.expires_after(shared->opts.probeInterval);
    co_await pause.async_wait(useNothrow);
  }
}

asio::awaitable<Status> Client::sleep(const Context& ctx, std::chrono::microseconds d) {
  auto wait = std::chrono::duration_cast<Clock::duration>(d);
  bool contextBound = capByDeadline(ctx, wait);
  if (ctx.Done()) co_return contextError(ctx);
  asio::steady_timer t(io_);
  t.expires_after(wait);
  co_await t.async_wait(useNothrow);
  if (contextBound || ctx.Done()) co_return contextError(ctx);
  co_return Status();
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Client::OpenConnection() {
  auto self = shared_from_this();
  if (shared_->closed) co_return closedError();
  const std::string address = shared_->address;
  auto dialled = co_await detail::DialOnce(shared_, address);
  if (!dialled) {
    // One failed dial of a connection of its own is that connection's whole
    // dial cycle: a moved endpoint that cannot be reached is given up.
    fallBack(address);
    co_return dialled.error();
  }
  std::shared_ptr<Conn> c = std::move(dialled.value());
  Status hs = co_await detail::RunHandshake(*c, *shared_);
  if (!hs) {
    c->Close();
    co_return hs.error();
  }
  co_return std::make_unique<Connection>(std::move(c));
}

// Connection: the public face of a Conn outside the pool. Each coroutine
// holds the Conn so that closing or destroying the Connection under a
// pending operation is safe.

Connection::Connection(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}
Connection::~Connection() { conn_->Close(); }

asio::awaitable<Status> Connection::Write(std::string bytes, Duration timeout) {
  std::shared_ptr<Conn> c = conn_;
  co_return co_await c->Write(bytes, timeout);
}

asio::awaitable<Result<resp::Value>> Connection::Read(std::optional<Duration> timeout,
                                                      ReadMode mode) {
  std::shared_ptr<Conn> c = conn_;
  co_return co_await c->Read(timeout, mode);
}

void Connection::Close() { conn_->Close(); }
bool Connection::IsClosed() const { return conn_->IsClosed(); }
bool Connection::Broken() const { return conn_->Broken(); }
bool Connection::MarkedUnusable() const { return conn_->MarkedUnusable(); }
std::optional<std::string> Connection::MoveEndpoint() const { return conn_->MoveEndpoint(); }
std::string Connection::RemoteAddress() const { return conn_->Remote(); }
bool Connection::Resp3() const { return conn_->resp3; }
int Connection::Id() const { return conn_->id; }

}  // namespace moatline::redis
