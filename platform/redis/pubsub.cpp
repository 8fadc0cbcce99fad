#include "platform/redis/pubsub.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/redis/errors.h"
#include "platform/redis/pubsub_schedule.h"
#include "platform/runtime/io_thread.h"

namespace moatline::redis {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto useNothrow = asio::experimental::as_tuple(asio::use_awaitable);
using Stream = asio::experimental::concurrent_channel<void(asio::error_code, Message)>;

using Decision = SubscriptionDecision;

ConnFacts factsOf(const Connection& c) {
  ConnFacts f;
  f.broken = c.Broken();
  f.markedUnusable = c.MarkedUnusable();
  f.moveEndpoint = c.MoveEndpoint();
  f.remote = c.RemoteAddress();
  return f;
}

}  // namespace

struct Subscription::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<Client> c, std::vector<std::string> ch, SubscriptionOptions o)
      : client(std::move(c)),
        channels(std::move(ch)),
        opts(o),
        io(client->IoContext()),
        stream(io, o.capacity),
        healthTimer(io),
        roomTimer(io),
        retryTimer(io),
        lock(io, 1) {}

  std::shared_ptr<Client> client;
  const std::vector<std::string> channels;
  const SubscriptionOptions opts;
  asio::io_context& io;
  Stream stream;

  // Below: touched only on the I/O thread.
  std::shared_ptr<Connection> conn;
  SubscriptionSchedule schedule{opts.healthCheck, opts.retryPause};
  asio::steady_timer healthTimer, roomTimer, retryTimer;
  // Opening or replacing the connection and writing a PING exclude each
  // other: a one-slot channel used as a coroutine mutex.
  asio::experimental::channel<void(asio::error_code, int)> lock;

  std::atomic<bool> closed{false};
  std::atomic<bool> started{false};
  std::atomic<uint64_t> pings{0};
  // Why the message stream ended; set once, before it ends.
  std::mutex endMu;
  std::optional<Error> ended;

  void noteEnd(Error why) {
    std::lock_guard l(endMu);
    if (!ended) ended = std::move(why);
  }

  void fault(std::string_view point) const {
    if (client->options().faultHook) client->options().faultHook(point);
  }

  bool clientGone() const { return closed || client->IsClosed(); }

  asio::awaitable<void> acquire() { co_await lock.async_send(asio::error_code{}, 0, useNothrow); }
  void release() {
    lock.try_receive([](asio::error_code, int) {});
  }

  std::string subscribeCommand() const {
    std::vector<std::string> args{"subscribe"};
    args.insert(args.end(), channels.begin(), channels.end());
    std::string out;
    resp::AppendCommand(out, args);
    return out;
  }

  // Opens a connection and subscribes it. REQUIRES: the lock is held.
  asio::awaitable<bool> open() {
    if (clientGone()) co_return false;
    fault("open");
    auto opened = co_await client->OpenConnection();
    if (!opened.ok()) co_return false;
    std::shared_ptr<Connection> c(std::move(opened.value()));
    if (clientGone()) {
      c->Close();
      co_return false;
    }
    auto written = co_await c->Write(subscribeCommand(), client->options().writeTimeout);
    // A close that came while SUBSCRIBE was being written (a TLS write
    // waits) found no connection to close: this one must not stay.
    if (!written.ok() || clientGone()) {
      c->Close();
      co_return false;
    }
    conn = std::move(c);
    co_return true;
  }

  // Closes `old` (unless it was already replaced) and opens a new one: to
  // the same server, or for a move to the announced endpoint, which becomes
  // the whole client's server address. REQUIRES: the lock is held.
  asio::awaitable<void> replaceLocked(std::shared_ptr<Connection> old, const Decision& d) {
    if (conn != old || !conn) co_return;
    fault("replace");
    if (d.conn == Decision::Conn::kMove) {
      MOATLINE_REDIS_LOGF("pubsub: reconnecting to new endpoint %s (was %s)", d.endpoint.c_str(),
                          conn->RemoteAddress().c_str());
      client->MoveTo(d.endpoint);
    }
    conn->Close();
    conn.reset();
    co_await open();
  }

  struct LockRelease {
    State* s;
    ~LockRelease() { s->release(); }
  };

  asio::awaitable<void> replace(std::shared_ptr<Connection> old, Decision d) {
    co_await acquire();
    LockRelease unlock{this};
    co_await replaceLocked(std::move(old), d);
  }

  asio::awaitable<bool> ensureConnection() {
    co_await acquire();
    LockRelease unlock{this};
    bool ok = conn != nullptr;
    if (!ok) ok = co_await open();
    co_return ok;
  }

  // Puts a message into the stream, waiting for room at most fullWait.
  asio::awaitable<void> deliver(Message msg) {
    fault("deliver");
    if (stream.try_send(asio::error_code{}, msg)) co_return;
    // After a close the stream is gone: nothing to wait for. A close that
    // comes later cancels roomTimer, on this thread, after the wait began.
    if (closed) co_return;
    roomTimer.expires_after(opts.fullWait);
    // Both waits may complete in the same turn: the send's own outcome, not
    // which finished first, tells whether the message went in.
    auto [order, sent, timed] =
        co_await asio::experimental::make_parallel_group(
            stream.async_send(asio::error_code{}, msg, asio::experimental::deferred),
            roomTimer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timed;
    if (!sent) co_return;
    if (closed) co_return;
    std::string dump = Sprintf("&{capacity:%zu waiting:%zu channel:%s}", opts.capacity,
                               opts.capacity, Quote(msg.channel).c_str());
    MOATLINE_REDIS_LOGF("redis: %s channel is full for %s (message is dropped)", dump.c_str(),
                        FormatDuration(opts.fullWait).c_str());
  }

  asio::awaitable<void> receive() {
    auto self = shared_from_this();
    while (true) {
      bool failed = true;
      if (!clientGone()) {
        std::shared_ptr<Connection> c = conn;
        bool connected = c != nullptr;
        if (!connected) connected = co_await ensureConnection();
        if (connected) {
          c = conn;
          // (No co_await inside a conditional expression: GCC 12 destroys
          // its temporaries too early.)
          if (c) {
            // A throw while receiving (out of memory, say) is a failed
            // receive that replaces the connection; receiving goes on.
            Decision d;
            try {
              Result<resp::Value> r = co_await c->Read(std::nullopt, ReadMode::kPush);
              if (client->options().faultHook) client->options().faultHook("received");
              d = DecideAfterRead(r, factsOf(*c));
            } catch (const std::exception& e) {
              d = DecideAfterRead(Error(std::string("read: ") + e.what()), factsOf(*c));
            } catch (...) {
              d = DecideAfterRead(Error("read: unknown exception"), factsOf(*c));
            }
            if (d.conn != Decision::Conn::kStay) co_await replace(c, d);
            if (d.item != Decision::Item::kFailed) {
              schedule.Next(Clock::now(), SubscriptionSchedule::Event::kSignOfLife);
              failed = false;
            }
            if (d.item == Decision::Item::kDeliver) co_await deliver(std::move(d.message));
          }
        }
      }
      if (!failed) continue;
      if (clientGone()) break;
      auto plan = schedule.Next(Clock::now(), SubscriptionSchedule::Event::kFailedReceive);
      if (plan.pause > Clock::duration::zero()) {
        retryTimer.expires_after(plan.pause);
        co_await retryTimer.async_wait(useNothrow);
      }
    }
    noteEnd(closeReason());
  }

  // Ends everything on the I/O thread: the health check, the connection
  // and the message stream. After receiving has ended, however it ended.
  void finish() {
    closed = true;
    healthTimer.cancel();
    roomTimer.cancel();
    retryTimer.cancel();
    if (conn) conn->Close();
    conn.reset();
    stream.close();
  }

  // Runs `task`; whatever it throws ends the subscription with the
  // exception's text as the reason.
  static asio::awaitable<void> guarded(std::shared_ptr<State> s, asio::awaitable<void> task,
                                       const char* what) {
    std::optional<Error> thrown;
    try {
      co_await std::move(task);
    } catch (const std::exception& e) {
      thrown = Error(std::string(what) + ": " + e.what());
    } catch (...) {
      thrown = Error(std::string(what) + ": unknown exception");
    }
    if (thrown) {
      s->noteEnd(std::move(*thrown));
      s->close();
    }
  }

  asio::awaitable<void> healthCheck() {
    auto self = shared_from_this();
    while (!clientGone()) {
      healthTimer.expires_at(schedule.PingAt());
      co_await healthTimer.async_wait(useNothrow);
      if (clientGone()) break;
      if (!schedule.PingDue(Clock::now())) continue;
      co_await acquire();
      // Held until the check is done, even when it throws.
      LockRelease unlock{this};
      bool ok = conn != nullptr;
      if (!ok) ok = co_await open();
      std::shared_ptr<Connection> c = conn;
      schedule.Next(Clock::now(), SubscriptionSchedule::Event::kPing);
      if (ok && c) {
        std::string ping;
        resp::AppendCommand(ping, {"ping"});
        pings++;
        auto written = co_await c->Write(std::move(ping), client->options().writeTimeout);
        Decision d = DecideAfterPing(written, factsOf(*c));
        if (d.conn != Decision::Conn::kStay) co_await replaceLocked(c, d);
      }
    }
    // A closed client ends the subscription even while a read still waits.
    if (client->IsClosed()) close();
  }

  // The first connection and SUBSCRIBE, then receiving beside the health check.
  // The first connection and SUBSCRIBE, then receiving beside the health check.
  asio::awaitable<void> start() {
    auto self = shared_from_this();
    co_await ensureConnection();
    schedule.Next(Clock::now(), SubscriptionSchedule::Event::kOpened);
    asio::co_spawn(io, guarded(self, healthCheck(), "health check"),
                   MOATLINE_REDIS_ESCAPED("pubsub: task ended by exception"));
    co_await receive();
  }

  // Any end of receiving, by return or by exception, ends the message
  // stream: its consumer always learns that the subscription is gone.
  static asio::awaitable<void> run(std::shared_ptr<State> s) {
    co_await guarded(s, s->start(), "receiving");
    s->finish();
  }

  // Why a close ends the stream, unless an earlier reason was noted.
  Error closeReason() const {
    return client->IsClosed() ? Error::FromCode(make_error_code(Errc::kClosed))
                              : Error("redis: subscription closed");
  }

  void close() {
    noteEnd(closeReason());
    if (closed.exchange(true)) return;
    // The stream ends at once, from any thread: messages still waiting in it
    // are dropped and the consumer's next Receive sees the end, even while
    // receiving is busy in a dial or a handshake that has yet to time out.
    stream.close();
    asio::post(io, [self = shared_from_this()] {
      self->healthTimer.cancel();
      self->roomTimer.cancel();
      self->retryTimer.cancel();
      if (self->conn) self->conn->Close();
    });
  }
};

std::shared_ptr<Subscription> Subscription::Create(std::shared_ptr<Client> client,
                                                   std::vector<std::string> channels,
                                                   SubscriptionOptions options) {
  auto state = std::make_shared<State>(std::move(client), std::move(channels), options);
  return std::shared_ptr<Subscription>(new Subscription(std::move(state)));
}

Subscription::Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}

Subscription::~Subscription() { Close(); }

void Subscription::Start() {
  if (state_->started.exchange(true)) return;
  asio::co_spawn(state_->io, State::run(state_),
                 MOATLINE_REDIS_ESCAPED("pubsub: task ended by exception"));
}

asio::awaitable<std::optional<Message>> Subscription::Receive() {
  auto [ec, msg] = co_await state_->stream.async_receive(useNothrow);
  if (ec) co_return std::nullopt;
  co_return std::move(msg);
}

std::optional<Message> Subscription::TryReceive() {
  std::optional<Message> got;
  state_->stream.try_receive([&](asio::error_code ec, Message m) {
    if (!ec) got = std::move(m);
  });
  return got;
}

std::optional<Message> Subscription::ReceiveBlocking() {
  // Waiting on the thread that runs the client's io_context would deadlock.
  assert(!state_->io.get_executor().running_in_this_thread());
  assert(!runtime::OnIoThread() || &state_->io != &runtime::IoContext());
  // A message already waiting is taken on this thread without waking any
  // other: under load the stream is rarely empty.
  if (std::optional<Message> got = TryReceive()) return got;
  // Otherwise wait for the next one. The stream completes the receive on
  // the client's I/O thread (the thread putting messages in), which wakes
  // this one directly: no other thread takes part in the hand-off.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::optional<Message> message;
  };
  auto waiter = std::make_shared<Waiter>();
  state_->stream.async_receive([waiter](asio::error_code ec, Message m) {
    std::lock_guard lock(waiter->mutex);
    if (!ec) waiter->message = std::move(m);
    waiter->done = true;
    waiter->ready.notify_one();
  });
  std::unique_lock lock(waiter->mutex);
  waiter->ready.wait(lock, [&] { return waiter->done; });
  return std::move(waiter->message);
}

void Subscription::Close() { state_->close(); }

std::optional<Error> Subscription::EndReason() const {
  std::lock_guard l(state_->endMu);
  return state_->ended;
}

uint64_t Subscription::PingsSent() const { return state_->pings; }

}  // namespace moatline::redis
