#pragma once

// Helpers of the Redis client's integration tests: an io_context on a
// thread of its own, and bounded runs of the client's coroutines on it.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "platform/redis/client.h"

namespace moatline::redis::testing {

using namespace std::chrono_literals;

// Options with the fixed waits shrunk so that failure paths run in
// milliseconds; the address is the caller's.
inline Options FastOptions(std::string address) {
  Options o;
  o.address = std::move(address);
  o.dialTimeout = 2s;
  o.dialAttempts = 2;
  o.dialPause = 5ms;
  o.dialCycleLimit = 2s;
  o.readTimeout = 2s;
  o.writeTimeout = 2s;
  o.poolTimeout = 2s;
  o.minBackoff = 2ms;
  o.maxBackoff = 20ms;
  o.probeInterval = 20ms;
  return o;
}

class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs `task` on the I/O thread and waits at most `timeout` for it;
  // std::nullopt (and a test failure) when it did not finish in time.
  template <class T>
  std::optional<T> Run(asio::awaitable<T> task, std::chrono::milliseconds timeout = 20s) {
    auto f = Spawn(std::move(task));
    if (f.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish within " << timeout.count() << " ms";
      return std::nullopt;
    }
    return f.get();
  }

  // Starts `task` on the I/O thread; the caller waits on the future.
  template <class T>
  std::future<std::optional<T>> Spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io_, wrap(std::move(task)), asio::use_future);
  }

  // Client::Do, bounded.
  Result<resp::Value> Do(Client& c, std::vector<std::string> args,
                         std::chrono::milliseconds timeout = 20s) {
    auto r = Run(c.Do(Context::Background(), std::move(args)), timeout);
    if (!r) return Error("timed out in the test");
    return std::move(*r);
  }

 private:
  template <class T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Creates a client on `io`, failing the test when that fails.
inline std::shared_ptr<Client> NewClient(Options o, asio::io_context& io) {
  auto c = Client::Create(std::move(o), io);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  return c.ok() ? c.value() : nullptr;
}

}  // namespace moatline::redis::testing
