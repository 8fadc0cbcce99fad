// Runs DBWithContext in a fresh process, as start-up does, so that tests see
// the real exit status and abort report. On success it checks that a second
// call returns the same client without reading the environment again and
// prints "verified". With the argument "--resolved" it then prints
// "resolved:" and every address the client's lookups reported, in order.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/localdb/redis.h"
#include "platform/runtime/io_thread.h"
#include "platform/runtime/runtime.h"

using namespace moatline;

int main(int argc, char** argv) {
  runtime::Init();
  runtime::StartIoThread();
  std::mutex mu;
  std::string resolved;
  localdb::Settings settings;
  settings.onResolved = [&](const std::vector<asio::ip::address>& found) {
    std::lock_guard lock(mu);
    for (const auto& a : found) resolved += " " + a.to_string();
  };
  auto first = localdb::DBWithContext(Context::Background(), settings);
  // The environment is read once: a changed variable does not matter now.
  ::setenv("REDIS_DATABASE", "not a number", 1);
  auto second = localdb::DBWithContext(Context::Background());
  if (first == nullptr || first != second) {
    std::fprintf(stderr, "DBWithContext returned different clients\n");
    return 3;
  }
  auto again = localdb::initLocalDB(Context::Background());
  if (!again || again.value() != first) {
    std::fprintf(stderr, "initLocalDB did not return the stored client\n");
    return 3;
  }
  std::printf("verified\n");
  if (argc > 1 && std::strcmp(argv[1], "--resolved") == 0) {
    std::lock_guard lock(mu);
    std::printf("resolved:%s\n", resolved.c_str());
  }
  std::fflush(stdout);
  return 0;
}
