// Exercises the runtime in a process of its own. Usage:
//   runtime_probe panic <message>   abort report for <message>
//   runtime_probe wait              Init, print "ready", then wait for signals
//   runtime_probe log-forever       Init, then log lines until stopped
//   runtime_probe panic-while-logging <message>
//                                   abort report for <message> while other
//                                   threads log through both loggers
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

int main(int argc, char** argv) {
  moatline::runtime::Init();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "panic" && argc > 2) moatline::runtime::Panic(argv[2], "main");
  if (mode == "panic-while-logging" && argc > 2) {
    // Two threads per logger write lines without pause; the report starts
    // once every one of them is writing.
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i) {
      std::thread([i, &started] {
        auto& logger = i % 2 == 0 ? moatline::log::Process() : moatline::log::RedisClient();
        started.fetch_add(1);
        for (;;) logger.Print("a line of another thread");
      }).detach();
    }
    while (started.load() < 4) std::this_thread::yield();
    moatline::runtime::Panic(argv[2], "main");
  }
  if (mode == "wait") {
    ::write(STDOUT_FILENO, "ready\n", 6);
    for (;;) ::pause();
  }
  if (mode == "log-forever") {
    ::write(STDOUT_FILENO, "ready\n", 6);
    for (;;) {
      moatline::log::Process().Print("a line nobody reads");
      ::usleep(1000);
    }
  }
  return 64;
}
