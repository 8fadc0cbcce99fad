#include "tests/support/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/base/text.h"

namespace moatline::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Runs in the forked child of a threaded process: only async-signal-safe calls.
[[noreturn]] void execChild(char* const* argv, int in, int out) {
  // Shells and test runners may leave signals ignored or blocked; the child
  // starts as a daemon would from a clean login.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  ::execvp(argv[0], argv);
  const char* msg = "exec failed\n";
  (void)!::write(STDERR_FILENO, msg, std::strlen(msg));
  ::_exit(127);
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeout) {
  CommandResult result;
  if (argv.empty()) return result;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Standard input is a socket so that writing to a child that stopped
  // reading fails with EPIPE instead of raising SIGPIPE in the test.
  int inPipe[2], outPipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPipe) != 0) return result;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) execChild(args.data(), inPipe[0], outPipe[1]);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (pid < 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return result;
  }
  // Also set from here, so a kill below cannot miss a child that has not run yet.
  ::setpgid(pid, pid);

  int inFd = inPipe[1];
  int outFd = outPipe[0];
  ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  bool timedOut = false;
  Clock::time_point deadline = Clock::now() + timeout;
  while (outFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2] = {{outFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    int n = ::poll(fds, inFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      char buf[65536];
      ssize_t r = ::read(outFd, buf, sizeof buf);
      if (r > 0) {
        result.output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(outFd);
        outFd = -1;
      }
    }
    if (inFd >= 0 && fds[1].revents != 0) {
      ssize_t w = ::send(inFd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);

  // The output closed (or time ran out); the child itself gets what is left
  // of the time before it is killed.
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return result;
    if (timedOut || Clock::now() >= deadline) {
      timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (timedOut) {
    result.output += "\n[killed after " + FormatDuration(timeout) + "]\n";
    result.status = -1;
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

NetworkNamespace::NetworkNamespace() {
  static std::atomic<int> counter{0};
  name_ = "fwt-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  CommandResult add = RunCommand({"ip", "netns", "add", name_});
  if (add.status != 0) {
    // A namespace of an earlier run whose process had the same id and died
    // before its clean-up.
    RunCommand({"ip", "netns", "del", name_});
    add = RunCommand({"ip", "netns", "add", name_});
  }
  if (add.status != 0) {
    setupError_ = "ip netns add " + name_ + ": " + add.output;
    return;
  }
  created_ = true;
  CommandResult lo = RunCommand({"ip", "-n", name_, "link", "set", "lo", "up"});
  if (lo.status != 0) setupError_ = "ip link set lo up: " + lo.output;
  created_ = lo.status == 0;
  if (!created_) RunCommand({"ip", "netns", "del", name_});
}

NetworkNamespace::~NetworkNamespace() {
  if (created_) RunCommand({"ip", "netns", "del", name_});
}

std::string NetworkNamespace::Path() const { return "/run/netns/" + name_; }

std::vector<std::string> NetworkNamespace::ExecPrefix() const {
  return {"ip", "netns", "exec", name_};
}

CommandResult NetworkNamespace::Run(const std::vector<std::string>& argv, const std::string& input,
                                    std::chrono::milliseconds timeout) const {
  std::vector<std::string> full = ExecPrefix();
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full, input, timeout);
}

CommandResult NetworkNamespace::Shell(const std::string& script, const std::string& input,
                                      std::chrono::milliseconds timeout) const {
  return Run({"sh", "-c", script}, input, timeout);
}

bool NetworkNamespace::RunInside(const std::function<void()>& fn) const {
  bool joined = false;
  std::thread t([&] {
    int fd = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) fn();
  });
  t.join();
  return joined;
}

}  // namespace moatline::testsupport
