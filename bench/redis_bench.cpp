// PUBLISH throughput of the Redis client: `callers` coroutines on one I/O
// thread, each sending PUBLISH channel payload through Client::Do one after
// another until `count` commands are done in all. Prints
// "<commands> <seconds> <commands per second>".
// Usage: redis_bench ADDRESS CALLERS COUNT [CHANNEL [PAYLOAD]]

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/redis/client.h"

using namespace moatline;

namespace {

struct Run {
  std::shared_ptr<redis::Client> client;
  std::vector<std::string> command;
  long remaining = 0;
  long failed = 0;
  int running = 0;
};

asio::awaitable<void> caller(Run& run) {
  while (run.remaining > 0) {
    --run.remaining;
    auto r = co_await run.client->Do(Context::Background(), run.command);
    if (!r.ok() && run.failed++ == 0) std::fprintf(stderr, "%s\n", r.error().Message().c_str());
  }
  --run.running;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ADDRESS CALLERS COUNT [CHANNEL [PAYLOAD]]\n", argv[0]);
    return 2;
  }
  const int callers = std::atoi(argv[2]);
  const long count = std::atol(argv[3]);
  if (callers < 1 || callers > 10000 || count < 1 || count > 100'000'000) {
    std::fprintf(stderr, "bad CALLERS or COUNT\n");
    return 2;
  }
  asio::io_context io(1);
  redis::Options o;
  o.address = argv[1];
  auto client = redis::Client::Create(o, io);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  Run run;
  run.client = client.value();
  run.command = {"publish", argc > 4 ? argv[4] : "blackhole", argc > 5 ? argv[5] : "203.0.113.7"};

  // Warm-up: the pool's connections are dialled before the clock starts.
  run.remaining = 4L * callers;
  run.running = callers;
  for (int i = 0; i < callers; ++i) asio::co_spawn(io, caller(run), asio::detached);
  io.run();
  io.restart();

  run.remaining = count;
  run.running = callers;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < callers; ++i) asio::co_spawn(io, caller(run), asio::detached);
  io.run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (run.failed > 0) {
    std::fprintf(stderr, "%ld commands failed\n", run.failed);
    return 1;
  }
  std::printf("%ld %.3f %.0f\n", count, seconds, static_cast<double>(count) / seconds);
  return 0;
}
