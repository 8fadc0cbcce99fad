#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/netns.h"

namespace moatline::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, ReportsStatusOutputAndTakesInput) {
  CommandResult r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "out\nerr\n");

  r = RunCommand({"cat"}, "line one\nline two\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "line one\nline two\n");

  std::string big(1 << 20, 'x');
  r = RunCommand({"wc", "-c"}, big);
  EXPECT_EQ(r.output, std::to_string(big.size()) + "\n");

  // A child that does not read its input does not hurt the test process.
  r = RunCommand({"true"}, big);
  EXPECT_EQ(r.status, 0);

  r = RunCommand({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.status, 128 + SIGTERM);

  r = RunCommand({"/nonexistent/program"});
  EXPECT_EQ(r.status, 127);
}

TEST(RunCommand, KillsWhatRunsTooLong) {
  auto start = std::chrono::steady_clock::now();
  CommandResult r = RunCommand({"sh", "-c", "sleep 30 & sleep 30"}, {}, 200ms);
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.output.find("killed after 200ms"), std::string::npos) << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(RunCommand, ChildStartsWithDefaultSignals) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &saved), 0);
  CommandResult r = RunCommand({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  ::sigaction(SIGINT, &saved, nullptr);
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

bool loopbackConnects() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(client);
  ::close(listener);
  return ok;
}

ino_t netnsInode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(NetworkNamespace, FreshNamespaceWithLoopbackUpRemovedAfterwards) {
  std::string name;
  {
    NetworkNamespace ns;
    ASSERT_TRUE(ns.Created()) << ns.SetupError();
    name = ns.Name();
    EXPECT_EQ(name.rfind("fwt-" + std::to_string(::getpid()) + "-", 0), 0u) << name;

    CommandResult link = ns.Run({"ip", "-o", "link", "show", "lo"});
    EXPECT_EQ(link.status, 0);
    EXPECT_NE(link.output.find(",UP"), std::string::npos) << link.output;
    CommandResult links = ns.Shell("ip -o link show | wc -l");
    EXPECT_EQ(links.output, "1\n");

    // Loopback carries traffic: a listener on 127.0.0.1 accepts a connection.
    bool connected = false;
    ASSERT_TRUE(ns.RunInside([&] { connected = loopbackConnects(); }));
    EXPECT_TRUE(connected);

    // Two namespaces of one process never share a name.
    NetworkNamespace other;
    ASSERT_TRUE(other.Created()) << other.SetupError();
    EXPECT_NE(other.Name(), name);

    EXPECT_NE(RunCommand({"ip", "netns", "list"}).output.find(name), std::string::npos);
  }
  EXPECT_EQ(RunCommand({"ip", "netns", "list"}).output.find(name), std::string::npos);
}

TEST(NetworkNamespace, RunInsideJoinsTheNamespaceOnAHelperThread) {
  NetworkNamespace ns;
  ASSERT_TRUE(ns.Created()) << ns.SetupError();
  ino_t inside = 0;
  ASSERT_TRUE(ns.RunInside([&] { inside = netnsInode("/proc/thread-self/ns/net"); }));
  EXPECT_EQ(inside, netnsInode(ns.Path()));
  // The calling thread stays where it was.
  EXPECT_NE(netnsInode("/proc/thread-self/ns/net"), inside);
}

}  // namespace
}  // namespace moatline::testsupport
