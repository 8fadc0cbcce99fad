#pragma once

// The system's two writers of standard error.
//
// The process logger writes "YYYY/MM/DD hh:mm:ss message\n" in local time; the
// Redis client's logger writes "redis: YYYY/MM/DD hh:mm:ss file.cpp:123: message\n".
// A message that already ends with a line feed gets no second one. Every line
// leaves in a single write under the logger's lock, so lines of different
// threads never mix. Both loggers are thread-safe; the sink and clock can be
// replaced for tests (not while other threads log).

#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace moatline::log {

// Receives one whole line.
using Sink = std::function<void(std::string_view line)>;
// Gives the local time of a line.
using Clock = std::function<std::tm()>;

// Formats one line. `position` is empty for the process logger.
std::string FormatLine(std::string_view prefix, const std::tm& local, std::string_view position,
                       std::string_view message);

// Writes `data` to standard error with one write(2) (repeated only for the
// part a short write left). When the reading end of a pipe is gone (EPIPE),
// the broken-pipe signal is restored to its default and raised, so the
// process ends by it.
void WriteStderr(std::string_view data);

std::tm LocalNow();

class Logger {
 public:
  explicit Logger(std::string prefix, Sink sink = WriteStderr, Clock clock = LocalNow);

  void Print(std::string_view message);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // With the source position "file:line" (Redis client's logger).
  void PrintAt(const char* file, int line, std::string_view message);
  void PrintfAt(const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // Writes the line, then ends the process at once with status 1, without
  // destructors or any other clean-up.
  [[noreturn]] void Fatal(std::string_view message);
  [[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  void SetSink(Sink sink);
  void SetClock(Clock clock);

  // Takes the logger's lock for a caller that writes to standard error past
  // the logger (the abort report): no line of this logger leaves while the
  // returned lock is held. Never call it while holding another logger's lock
  // the other way round; nothing but the abort report takes both.
  [[nodiscard]] std::unique_lock<std::mutex> Lock();

 private:
  void write(std::string_view position, std::string_view message);

  std::string prefix_;
  std::mutex mu_;
  Sink sink_;
  Clock clock_;
};

// The completion handler of a detached task (asio::co_spawn): an exception
// that escaped the task is written as "<what>: <its text>" through `logger`,
// with the position `file`:`line` when `file` is set. A task that ended
// normally writes nothing. Catches everything; throws nothing.
struct EscapedLogger {
  Logger* logger;
  const char* what;
  const char* file = nullptr;
  int line = 0;
  void operator()(std::exception_ptr e) const noexcept;
};

// The process logger: every line of the system and of the HTTP server.
Logger& Process();
// The Redis client's logger ("redis: " prefix and source positions).
Logger& RedisClient();

}  // namespace moatline::log

// Writes a line through the Redis client's logger with this file's base name
// and line number.
#define MOATLINE_REDIS_LOGF(...) \
  ::moatline::log::RedisClient().PrintfAt(__FILE_NAME__, __LINE__, __VA_ARGS__)

// An EscapedLogger writing through the Redis client's logger at this position.
#define MOATLINE_REDIS_ESCAPED(what) \
  ::moatline::log::EscapedLogger { &::moatline::log::RedisClient(), what, __FILE_NAME__, __LINE__ }
