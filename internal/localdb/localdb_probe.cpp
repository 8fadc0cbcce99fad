// Runs DBWithContext in a fresh process, as start-up does, so that tests see
// the real exit status and abort report. On success it checks that a second
// call returns the same client without reading the environment again and
// prints "verified".

#include <cstdio>
#include <cstdlib>

#include "internal/localdb/redis.h"
#include "platform/runtime/io_thread.h"
#include "platform/runtime/runtime.h"

using namespace moatline;

int main() {
  runtime::Init();
  runtime::StartIoThread();
  auto first = localdb::DBWithContext(Context::Background());
  // The environment is read once: a changed variable does not matter now.
  ::setenv("REDIS_DATABASE", "not a number", 1);
  auto second = localdb::DBWithContext(Context::Background());
  if (first == nullptr || first != second || localdb::db != first) {
    std::fprintf(stderr, "DBWithContext returned different clients\n");
    return 3;
  }
  auto again = localdb::initLocalDB(Context::Background());
  if (!again || again.value() != first) {
    std::fprintf(stderr, "initLocalDB did not return the stored client\n");
    return 3;
  }
  std::printf("verified\n");
  std::fflush(stdout);
  return 0;
}
