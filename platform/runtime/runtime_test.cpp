/*
 * Runs a separate probe program for each case, because the behaviour under test ends a process or
 * changes its signal handling. Probe spawns it with chosen signal dispositions and pipes. A test
 * then waits for "ready" where it is about to send signals, and checks the exit status and
 * standard error. When much output is expected, standard error is read to its end before the wait,
 * since a child blocked on a full pipe would never exit.
 */
#include "platform/runtime/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moatline::runtime {
namespace {

// A probe process with default signal dispositions (or with `ignored` set to
// SIG_IGN), its standard output and error on pipes.
struct Probe {
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  Probe(std::vector<std::string> args, std::vector<int> ignored = {}, bool errPipe = true) {
    int o[2], e[2];
    // Close-on-exec keeps the original descriptors out of the probe; only the copies that dup2
    // makes as 1 and 2 survive the exec. Were the read end of its own error pipe to leak in,
    // closing ours would no longer raise SIGPIPE.
    EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none, ign;
    // Every signal starts at its default except those in `ignored`, which must be left out here or
    // the spawn would reset the SIG_IGN they are meant to inherit.
    sigfillset(&defaults);
    for (int s : ignored) sigdelset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Ignored dispositions are inherited across exec: set them around the spawn.
    sigemptyset(&ign);
    std::vector<struct sigaction> saved(ignored.size());
    for (size_t i = 0; i < ignored.size(); ++i) {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      ::sigaction(ignored[i], &sa, &saved[i]);
    }
    std::vector<char*> argv{const_cast<char*>(RUNTIME_PROBE)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, RUNTIME_PROBE, &fa, &attr, argv.data(), environ), 0);
    // The test process gets its own dispositions back as soon as the child has been created with
    // the ignored ones.
    for (size_t i = 0; i < ignored.size(); ++i) ::sigaction(ignored[i], &saved[i], nullptr);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(o[1]);
    ::close(e[1]);
    // With the write ends closed above, the child holds the last ones, so a read here sees end of
    // file once the child is gone.
    out = o[0];
    err = e[0];
    if (!errPipe) {
      ::close(err);
      err = -1;
    }
  }
  ~Probe() {
    // wait() resets pid to -1, so a child already reaped is not signalled again; kill(-1) would
    // reach every process we may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }

  // The probe prints "ready" only after Init(), so a signal sent after this returns meets the
  // final dispositions. Sent earlier, it could hit the inherited ones.
  void waitReady() {
    char buf[16];
    ASSERT_GT(::read(out, buf, sizeof buf), 0);
  }
  std::string readErr() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

// Counts matches that do not overlap. `needle` must not be empty: the search would then find the
// same position forever.
size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TEST(Panic, ReportsMessageIndentsLineBreaksAndExitsWithTwo) {
  Probe p({"panic", "failed to connect to Redis: one\ntwo"});
  std::string err = p.readErr();
  int status = p.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // rfind with position 0 can match only at the start, so this is a prefix test. The header is 66
  // bytes long, so the size check below needs at least 15 more bytes of stack trace.
  EXPECT_EQ(err.rfind("panic: failed to connect to Redis: one\n\ttwo\n\ntask main [running]:\n", 0),
            0u)
      << err;
  // The stack trace follows the header.
  EXPECT_GT(err.size(), 80u);
}

TEST(Panic, NoLogLineLandsInsideTheReport) {
  // Many line breaks: a report written piece by piece would give the
  // logging threads many chances to cut in.
  std::string message = "failed to connect to Redis: first";
  std::string expected = "panic: failed to connect to Redis: first";
  for (int i = 0; i < 64; ++i) {
    message += "\nline " + std::to_string(i);
    expected += "\n\tline " + std::to_string(i);
  }
  expected += "\n\ntask main [running]:\n";
  // Whether another thread cuts in depends on timing, so one good run proves little.
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    Probe p({"panic-while-logging", message});
    std::string err = p.readErr();
    int status = p.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    size_t at = err.find("panic: ");
    ASSERT_NE(at, std::string::npos) << err;
    // The report starts on a line of its own and nothing cuts into it.
    EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << err.substr(at > 200 ? at - 200 : 0, 400);
    ASSERT_EQ(err.compare(at, expected.size(), expected), 0) << err.substr(at);
    // Lines logged before the report are whole.
    EXPECT_EQ(CountOf(err.substr(0, at), "a line of another thread\n"),
              CountOf(err.substr(0, at), "a line of another thread"));
    // The search runs from the report to the end of the output: the loggers stay locked until
    // exit, so no line may follow the report either.
    EXPECT_EQ(err.find("a line of another thread", at), std::string::npos);
  }
}

TEST(Signals, InterruptTerminationAndHangUpEndTheProcessSilently) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Probe p({"wait"});
    p.waitReady();
    ::kill(p.pid, sig);
    int status = p.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(p.readErr(), "");
  }
}

TEST(Signals, InterruptAndHangUpIgnoredAtStartStayIgnored) {
  Probe p({"wait"}, {SIGINT, SIGHUP});
  p.waitReady();
  ::kill(p.pid, SIGINT);
  ::kill(p.pid, SIGHUP);
  ::kill(p.pid, SIGTERM);
  // SIGTERM is sent last to end the probe. Had SIGINT or SIGHUP kept its default action, the
  // status would name that signal instead.
  int status = p.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Signals, UserSignalsAndAlarmAreIgnored) {
  Probe p({"wait"});
  p.waitReady();
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) ::kill(p.pid, sig);
  ::kill(p.pid, SIGTERM);
  int status = p.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(Signals, QuitDumpsStackAndExitsWithTwo) {
  Probe p({"wait"});
  p.waitReady();
  ::kill(p.pid, SIGQUIT);
  // Returns when the handler's _exit closes the pipe, so the whole dump has been collected.
  std::string err = p.readErr();
  int status = p.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(err.rfind("SIGQUIT: quit\n", 0), 0u) << err;
  EXPECT_NE(err.find("[running]:"), std::string::npos);
}

TEST(Signals, BrokenStandardErrorPipeEndsTheProcessByThatSignal) {
  // SIGPIPE is inherited as ignored, so the test passes only if Init() puts the default action
  // back. The "ready" line goes to standard output, whose read end stays open, so it cannot raise
  // the signal.
  Probe p({"log-forever"}, {SIGPIPE}, /*errPipe=*/false);
  int status = p.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

}  // namespace
}  // namespace moatline::runtime
