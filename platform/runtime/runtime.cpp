#include "platform/runtime/runtime.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/log/log.h"

namespace moatline::runtime {

namespace {

void writeAll(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a failed report has nowhere else to go
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void writeAll(std::string_view s) { writeAll(s.data(), s.size()); }

// Gives the report's first line ("panic: " and the message, each line break
// followed by a tab) and the empty line to `emit`, piece by piece.
template <class Emit>
void reportHead(std::string_view message, Emit emit) {
  emit("panic: ");
  size_t start = 0;
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n') {
      emit(message.substr(start, i + 1 - start));
      emit("\t");
      start = i + 1;
    }
  }
  emit(message.substr(start));
  emit("\n\n");
}

void onQuit(int) {
  writeAll("SIGQUIT: quit\n\nthread receiving the signal [running]:\n");
  WriteStackTrace();
  ::_exit(2);
}

void keepIgnoredOrDefault(int sig) {
  struct sigaction old {};
  ::sigaction(sig, nullptr, &old);
  if (old.sa_handler == SIG_IGN) return;
  ::signal(sig, SIG_DFL);
}

}  // namespace

void PrimeBacktrace() {
  void* frames[2];
  ::backtrace(frames, 2);
}

void Init() {
  PrimeBacktrace();
  keepIgnoredOrDefault(SIGINT);
  keepIgnoredOrDefault(SIGHUP);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGUSR2, SIG_IGN);
  ::signal(SIGALRM, SIG_IGN);

  struct sigaction quit {};
  quit.sa_handler = onQuit;
  sigemptyset(&quit.sa_mask);
  ::sigaction(SIGQUIT, &quit, nullptr);

  // A parent may have blocked some of these; the process's behaviour must not
  // depend on it.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void WriteStackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void Panic(std::string_view message, std::string_view task) {
  // Both loggers stay locked until the process ends, so no line of another
  // thread lands inside the report or after it.
  std::unique_lock processLog = log::Process().Lock();
  std::unique_lock redisLog = log::RedisClient().Lock();
  // The first line and the empty line leave in one write. Without memory
  // for it, the same bytes go out piece by piece (still under both locks).
  try {
    std::string head;
    head.reserve(message.size() + 16);
    reportHead(message, [&head](std::string_view piece) { head.append(piece); });
    writeAll(head);
  } catch (const std::bad_alloc&) {
    reportHead(message, [](std::string_view piece) { writeAll(piece); });
  }
  writeAll("task ");
  writeAll(task);
  writeAll(" [running]:\n");
  WriteStackTrace();
  ::_exit(2);
}

}  // namespace moatline::runtime
