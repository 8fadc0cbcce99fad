#include "platform/runtime/io_thread.h"

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <mutex>
#include <thread>

namespace moatline::runtime {

namespace {
std::atomic<std::thread::id> ioThreadId;
}

asio::io_context& IoContext() {
  static auto* io = new asio::io_context(1);
  return *io;
}

void StartIoThread() {
  static std::once_flag started;
  std::call_once(started, [] {
    auto& io = IoContext();
    std::thread t([&io] {
      ioThreadId = std::this_thread::get_id();
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    t.detach();
  });
}

bool OnIoThread() { return std::this_thread::get_id() == ioThreadId; }

}  // namespace moatline::runtime
