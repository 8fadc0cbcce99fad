#include "platform/log/log.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "platform/base/text.h"

namespace moatline::log {

std::string FormatLine(std::string_view prefix, const std::tm& t, std::string_view position,
                       std::string_view message) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(prefix.size() + 20 + position.size() + message.size() + 3);
  line.append(prefix);
  line.append(stamp);
  if (!position.empty()) {
    line.append(position);
    line.append(": ");
  }
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(SIGPIPE);
      }
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  return t;
}

Logger::Logger(std::string prefix, Sink sink, Clock clock)
    : prefix_(std::move(prefix)), sink_(std::move(sink)), clock_(std::move(clock)) {}

void Logger::write(std::string_view position, std::string_view message) {
  std::lock_guard lock(mu_);
  sink_(FormatLine(prefix_, clock_(), position, message));
}

void Logger::Print(std::string_view message) { write({}, message); }

void Logger::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = Vsprintf(format, args);
  va_end(args);
  write({}, message);
}

void Logger::PrintAt(const char* file, int line, std::string_view message) {
  write(std::string(file) + ":" + std::to_string(line), message);
}

void Logger::PrintfAt(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = Vsprintf(format, args);
  va_end(args);
  PrintAt(file, line, message);
}

void Logger::Fatal(std::string_view message) {
  write({}, message);
  ::_exit(1);
}

void Logger::Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = Vsprintf(format, args);
  va_end(args);
  Fatal(message);
}

void Logger::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

Logger& Process() {
  static Logger* logger = new Logger("");
  return *logger;
}

Logger& RedisClient() {
  static Logger* logger = new Logger("redis: ");
  return *logger;
}

}  // namespace moatline::log
