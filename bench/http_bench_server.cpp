// The HTTP server as the daemon runs it (the process's I/O thread, the
// process-wide router with the single pattern "/"), with a handler that
// answers 444 at once: the server's own cost, for bench/http.sh.
// Usage: http_bench_server 127.0.0.1:PORT
// Prints "listening" once it accepts; runs until killed.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <memory>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/runtime/io_thread.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace moatline;

class Answer444 : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(const http::Request&, http::ResponseWriter& w) override {
    w.WriteHeader(444);
    co_return;
  }
};

}  // namespace

int main(int argc, char** argv) {
  runtime::Init();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s host:port\n", argv[0]);
    return 2;
  }
  http::DefaultRouter().Handle("/", std::make_shared<Answer444>());
  runtime::StartIoThread();
  http::Server server(runtime::IoContext(), http::DefaultRouter());
  if (Status st = server.Listen(argv[1]); !st.ok()) log::Process().Fatal(st.error().Message());
  std::printf("listening\n");
  std::fflush(stdout);
  auto done = asio::co_spawn(runtime::IoContext(), server.Serve(), asio::use_future);
  log::Process().Fatal(done.get().error().Message());
}
