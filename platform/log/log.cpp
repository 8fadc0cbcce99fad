#include "platform/log/log.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>

#include "platform/base/text.h"

namespace moatline::log {

std::string FormatLine(std::string_view prefix, const std::tm& t, std::string_view position,
                       std::string_view message) {
  // "YYYY/MM/DD hh:mm:ss ", formatted by hand: this runs once per line on
  // the blocker's path, where snprintf showed in profiles.
  char stamp[20];
  auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + (v / 10) % 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  int year = t.tm_year + 1900;
  two(stamp, (year / 100) % 100);
  two(stamp + 2, year % 100);
  stamp[4] = '/';
  two(stamp + 5, t.tm_mon + 1);
  stamp[7] = '/';
  two(stamp + 8, t.tm_mday);
  stamp[10] = ' ';
  two(stamp + 11, t.tm_hour);
  stamp[13] = ':';
  two(stamp + 14, t.tm_min);
  stamp[16] = ':';
  two(stamp + 17, t.tm_sec);
  stamp[19] = ' ';
  std::string line;
  line.reserve(prefix.size() + 20 + position.size() + message.size() + 3);
  line.append(prefix);
  line.append(stamp, sizeof stamp);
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
  // Converted once per second and thread: lines come in bursts.
  thread_local std::time_t lastSecond = -1;
  thread_local std::tm lastLocal{};
  std::time_t now = std::time(nullptr);
  if (now != lastSecond) {
    ::localtime_r(&now, &lastLocal);
    lastSecond = now;
  }
  return lastLocal;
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

std::unique_lock<std::mutex> Logger::Lock() { return std::unique_lock(mu_); }

Logger& Process() {
  static Logger* logger = new Logger("");
  return *logger;
}

Logger& RedisClient() {
  static Logger* logger = new Logger("redis: ");
  return *logger;
}

void EscapedLogger::operator()(std::exception_ptr e) const noexcept {
  if (!e) return;
  std::string text;
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      text = x.what();
    } catch (...) {
      text = "unknown exception";
    }
    std::string message = std::string(what) + ": " + text;
    if (file != nullptr) {
      logger->PrintAt(file, line, message);
    } else {
      logger->Print(message);
    }
  } catch (...) {
    // Out of memory while logging: nothing more can be done.
  }
}

}  // namespace moatline::log
