// Exercises the runtime in a process of its own. Usage:
//   runtime_probe panic <message>   abort report for <message>
//   runtime_probe wait              Init, print "ready", then wait for signals
//   runtime_probe log-forever       Init, then log lines until stopped
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

int main(int argc, char** argv) {
  moatline::runtime::Init();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "panic" && argc > 2) moatline::runtime::Panic(argv[2], "main");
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
