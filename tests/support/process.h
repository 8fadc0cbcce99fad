#pragma once

// A child process for system tests: started with default signal
// dispositions and an empty signal mask (as a service manager starts a
// daemon; shells start background jobs with interrupt and quit ignored),
// its standard output and error captured together by a reader thread.
// The destructor kills it (SIGKILL) if it still runs and reaps it.
// Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace moatline::testsupport {

class Process {
 public:
  // Runs argv[0] (a path) with the current environment minus `unset`, plus
  // `env` (which wins).
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env = {},
                                        const std::vector<std::string>& unset = {});
  ~Process();

  pid_t Pid() const { return pid_; }
  // Everything written so far.
  std::string Output() const;
  // Waits until the output contains `needle` `count` times; false after `timeout`.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                     size_t count = 1) const;
  void Signal(int sig) const;
  // Waits for the end; the raw wait status, or nothing after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  Process() = default;
  void readLoop();

  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
  std::optional<int> status_;
};

// Counts the occurrences of `needle` in `haystack`.
size_t CountOf(std::string_view haystack, std::string_view needle);

}  // namespace moatline::testsupport
