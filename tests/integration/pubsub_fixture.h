#pragma once

// Helpers of the publish/subscribe and Application tests: an io_context on
// a thread of the test's own, a capture of both loggers, a thread-safe
// record of received payloads, threads that consume a subscription, and
// small verbs against a real redis-server. Every wait is bounded.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/redis/client.h"
#include "platform/redis/pubsub.h"
#include "tests/support/redis_server.h"

namespace moatline::pubsubtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `pred` every 5 ms until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An io_context run by a thread of the test's own, with a work guard.
class IoThread {
 public:
  IoThread()
      : guard_(asio::make_work_guard(io_)), ended_(endedPromise_.get_future()), thread_([this] {
          io_.run();
          endedPromise_.set_value();
        }) {}
  // Lets the work that is left finish (a closed subscription's tasks end on
  // their own), and stops the context after a bounded wait.
  ~IoThread() {
    guard_.reset();
    if (ended_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "tasks were still running on the I/O thread";
      io_.stop();
    }
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& io() { return io_; }
  std::thread::id ThreadId() const { return thread_.get_id(); }

  // Runs `task` on the I/O thread and waits at most `timeout` for it;
  // std::nullopt (and a test failure) when it did not finish in time.
  template <class T>
  std::optional<T> Run(asio::awaitable<T> task, std::chrono::milliseconds timeout = 20s) {
    auto f = asio::co_spawn(io_, wrap(std::move(task)), asio::use_future);
    if (f.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish within " << timeout.count() << " ms";
      return std::nullopt;
    }
    return f.get();
  }
  bool Run(asio::awaitable<void> task, std::chrono::milliseconds timeout = 20s) {
    return Run(done(std::move(task)), timeout).has_value();
  }

  // Holds the I/O thread in a handler until the returned function is
  // called (or the object is destroyed); returns once the thread is held.
  class Hold {
   public:
    explicit Hold(asio::io_context& io) {
      auto held = std::make_shared<std::promise<void>>();
      auto heldNow = held->get_future();
      asio::post(io, [held, release = release_.get_future().share()] {
        held->set_value();
        release.wait_for(60s);
      });
      heldNow.wait_for(20s);
    }
    ~Hold() { Release(); }
    void Release() {
      if (!released_.exchange(true)) release_.set_value();
    }

   private:
    std::promise<void> release_;
    std::atomic<bool> released_{false};
  };

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  static asio::awaitable<bool> done(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::promise<void> endedPromise_;
  std::future<void> ended_;
  std::thread thread_;
};

// Every line of both loggers while it lives; standard error again after.
class LogCapture {
 public:
  LogCapture() {
    log::RedisClient().SetSink([this](std::string_view l) { add(redis_, l); });
    log::Process().SetSink([this](std::string_view l) { add(process_, l); });
  }
  ~LogCapture() {
    log::RedisClient().SetSink(log::WriteStderr);
    log::Process().SetSink(log::WriteStderr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Redis() const {
    std::lock_guard<std::mutex> l(mu_);
    return redis_;
  }
  std::vector<std::string> Process() const {
    std::lock_guard<std::mutex> l(mu_);
    return process_;
  }
  std::string All() const {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (const auto& s : redis_) out += s;
    for (const auto& s : process_) out += s;
    return out;
  }
  bool WaitForRedis(size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return redis_.size() >= n; });
  }
  bool WaitForProcess(size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return process_.size() >= n; });
  }

 private:
  void add(std::vector<std::string>& to, std::string_view line) {
    std::lock_guard<std::mutex> l(mu_);
    to.emplace_back(line);
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> redis_, process_;
};

// What a consumer received: payloads in order, the threads that handled
// them and the most calls that ever overlapped.
class Received {
 public:
  // Called by the consumer for one payload; `hold`, when set, runs inside
  // the call (a slow or stuck consumer).
  void Add(std::string payload) {
    int inside = ++inside_;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (inside > maxInside_) maxInside_ = inside;
      threads_.push_back(std::this_thread::get_id());
      entered_.push_back(payload);
      cv_.notify_all();
    }
    if (hold_) hold_(payload);
    {
      std::lock_guard<std::mutex> l(mu_);
      payloads_.push_back(std::move(payload));
      --inside_;
      cv_.notify_all();
    }
  }
  // REQUIRES: set before the consumer starts.
  void SetHold(std::function<void(const std::string&)> hold) { hold_ = std::move(hold); }

  std::vector<std::string> Payloads() const {
    std::lock_guard<std::mutex> l(mu_);
    return payloads_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> l(mu_);
    return threads_;
  }
  int MaxInside() const {
    std::lock_guard<std::mutex> l(mu_);
    return maxInside_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> l(mu_);
    return payloads_.size();
  }
  // True once `n` calls have returned.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return payloads_.size() >= n; });
  }
  // True once `n` calls have begun.
  bool WaitForEntered(size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return entered_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> payloads_, entered_;
  std::vector<std::thread::id> threads_;
  std::atomic<int> inside_{0};
  int maxInside_ = 0;
  std::function<void(const std::string&)> hold_;
};

// A thread that runs `body` (a blocking consumer such as Subscribe) and
// notes when it returned. The destructor waits a bounded time for the end
// and aborts the test program rather than hang when it does not come.
class Consumer {
 public:
  explicit Consumer(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          id_ = std::this_thread::get_id();
          started_.set_value();
          body();
          std::lock_guard<std::mutex> l(mu_);
          returned_ = true;
          cv_.notify_all();
        }) {
    started_.get_future().wait();
  }
  ~Consumer() {
    if (!WaitReturned(30s)) {
      ADD_FAILURE() << "consumer thread did not return";
      std::fprintf(stderr, "consumer thread did not return; aborting\n");
      std::abort();
    }
    thread_.join();
  }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  std::thread::id Id() const { return id_; }
  bool Returned() const {
    std::lock_guard<std::mutex> l(mu_);
    return returned_;
  }
  bool WaitReturned(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return returned_; });
  }

 private:
  std::promise<void> started_;
  std::thread::id id_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool returned_ = false;
  std::thread thread_;
};

// Consumes a subscription's stream into `into` until it ends.
inline std::unique_ptr<Consumer> Drain(std::shared_ptr<redis::Subscription> sub, Received& into) {
  return std::make_unique<Consumer>([sub, &into] {
    while (auto m = sub->ReceiveBlocking()) into.Add(std::move(m->payload));
  });
}

// The number of subscribers of `channel` on a real server, -1 on failure.
inline long long NumSub(const testsupport::RedisServer& server, const std::string& channel) {
  auto r = server.Command({"pubsub", "numsub", channel});
  if (!r.ok() || r->elements.size() != 2) return -1;
  const resp::Value& n = r->elements[1];
  return n.type == resp::Type::Integer ? n.integer : -1;
}

inline bool WaitNumSub(const testsupport::RedisServer& server, const std::string& channel,
                       long long n, std::chrono::milliseconds timeout = 10s) {
  return Eventually([&] { return NumSub(server, channel) == n; }, timeout);
}

// PUBLISH on the server's plain port; the number of receivers, -1 on failure.
inline long long Publish(const testsupport::RedisServer& server, const std::string& channel,
                         const std::string& payload) {
  auto r = server.Command({"publish", channel, payload});
  if (!r.ok() || r->type != resp::Type::Integer) return -1;
  return r->integer;
}

// Client options whose waits are shrunk so that failure paths take
// milliseconds; the retry policy is kept short as well.
inline redis::Options FastOptions(std::string address) {
  redis::Options o;
  o.address = std::move(address);
  o.dialTimeout = 2s;
  o.dialAttempts = 1;
  o.dialPause = 5ms;
  o.dialCycleLimit = 2s;
  o.readTimeout = 2s;
  o.writeTimeout = 2s;
  o.poolTimeout = 2s;
  o.minBackoff = 2ms;
  o.maxBackoff = 10ms;
  o.maxAttempts = 3;
  o.probeInterval = 20ms;
  return o;
}

inline std::shared_ptr<redis::Client> NewClient(redis::Options o, asio::io_context& io) {
  auto c = redis::Client::Create(std::move(o), io);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  return c.ok() ? c.value() : nullptr;
}

// True when `stamp` is "YYYY/MM/DD hh:mm:ss".
inline bool IsTimeStamp(std::string_view stamp) {
  const std::string_view form = "dddd/dd/dd dd:dd:dd";
  if (stamp.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (form[i] == 'd' ? !digit : stamp[i] != form[i]) return false;
  }
  return true;
}

// The message of a line of the Redis client's logger
// ("redis: 2024/01/02 03:04:05 pubsub.cpp:12: <message>\n") written from
// `file`; std::nullopt when the line has another form.
inline std::optional<std::string> RedisMessage(std::string_view line,
                                               std::string_view file = "pubsub.cpp") {
  const std::string_view prefix = "redis: ";
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  line.remove_prefix(prefix.size());
  if (!IsTimeStamp(line.substr(0, 19)) || line.substr(19, 1) != " ") return std::nullopt;
  line.remove_prefix(20);
  if (line.substr(0, file.size()) != file || line.substr(file.size(), 1) != ":") {
    return std::nullopt;
  }
  line.remove_prefix(file.size() + 1);
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0 || line.substr(digits, 2) != ": ") return std::nullopt;
  line.remove_prefix(digits + 2);
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  return std::string(line);
}

// The message of a process logger line ("2024/01/02 03:04:05 <message>\n").
inline std::optional<std::string> ProcessMessage(std::string_view line) {
  if (!IsTimeStamp(line.substr(0, 19)) || line.substr(19, 1) != " ") return std::nullopt;
  line.remove_prefix(20);
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  return std::string(line);
}

// True when `message` is "redis: <dump> channel is full for <wait> (message
// is dropped)" with a dump that is not empty.
inline bool IsDropMessage(const std::string& message, const std::string& wait) {
  const std::string head = "redis: ";
  const std::string tail = " channel is full for " + wait + " (message is dropped)";
  return message.size() > head.size() + tail.size() && message.rfind(head, 0) == 0 &&
         message.compare(message.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace moatline::pubsubtest
