#include "cmd/moatlinectl/run_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>

#include "platform/base/text.h"

namespace moatline::ctl {

Result<std::string> RunTool(const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout) {
  assert(!argv.empty() && argv[0].rfind('/', 0) == 0);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::FromErrno(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Default signal dispositions and mask, whatever the caller had.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const char* e : kToolEnvironment) env.push_back(const_cast<char*>(e));
  env.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return Error::Wrap(argv[0], Error::FromErrno(rc));
  }
  std::string text;
  bool timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, got);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return Error(Sprintf("%s: still running after %s", argv[0].c_str(),
                                     FormatDuration(timeout).c_str()));
  if (WIFSIGNALED(status)) {
    return Error(Sprintf("%s: ended by signal %d", argv[0].c_str(), WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return Error(Sprintf("%s: exit status %d", argv[0].c_str(), WEXITSTATUS(status)));
  }
  return text;
}

}  // namespace moatline::ctl
