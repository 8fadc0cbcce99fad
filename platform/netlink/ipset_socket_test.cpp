#include "platform/netlink/ipset_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/netaddr/netaddr.h"
#include "platform/netlink/golden_requests.h"
#include "tests/support/netns.h"
#include "tests/support/syscall_fault.h"

namespace moatline::netlink {
namespace {

using testsupport::NetworkNamespace;

// One answer of the kernel: an NLMSG_ERROR carrying the error number and, for
// a failure, a copy of the whole request it answers.
struct Answer {
  uint32_t seq;
  int error;
  std::vector<uint8_t> request;
};

// Everything the kernel has queued on the socket so far. The kernel handles
// a request inside sendto, so its answer is there when Add returns.
std::vector<Answer> pendingAnswers(int fd) {
  std::vector<Answer> answers;
  for (int i = 0; i < 10000; ++i) {
    uint8_t buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      break;
    }
    for (size_t off = 0; off + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
      nlmsghdr h;
      std::memcpy(&h, buf + off, sizeof h);
      EXPECT_EQ(h.nlmsg_type, NLMSG_ERROR);
      Answer a{h.nlmsg_seq, 0, {}};
      std::memcpy(&a.error, buf + off + sizeof h, sizeof a.error);
      a.request.assign(buf + off + sizeof h + sizeof a.error, buf + off + h.nlmsg_len);
      answers.push_back(std::move(a));
      off += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
  return answers;
}

class IpSetSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ns_.Created()) << ns_.SetupError(); }

  // A socket of the test's namespace with the test's own counter.
  IpSetSocket open() {
    std::optional<Result<IpSetSocket>> opened;
    EXPECT_TRUE(ns_.RunInside([&] { opened.emplace(IpSetSocket::Open(seq_)); }));
    if (!opened || !opened->ok()) {
      ADD_FAILURE() << (opened ? opened->error().Message() : "no namespace");
      return {};
    }
    return std::move(opened->value());
  }

  void createSets() {
    ASSERT_EQ(ns_.Run({"ipset", "create", "blackhole4", "hash:net", "family", "inet"}).status, 0);
    ASSERT_EQ(ns_.Run({"ipset", "create", "blackhole6", "hash:net", "family", "inet6"}).status, 0);
  }

  bool member(const std::string& set, const std::string& entry) {
    return ns_.Run({"ipset", "test", set, entry}).status == 0;
  }

  NetworkNamespace ns_;
  SequenceCounter seq_;
};

TEST_F(IpSetSocketTest, OpensANetfilterSocketBoundToAKernelAssignedPort) {
  IpSetSocket s = open();
  ASSERT_GE(s.fd(), 0);
  sockaddr_nl local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(local.nl_family, AF_NETLINK);
  EXPECT_NE(local.nl_pid, 0u);
  EXPECT_EQ(local.nl_groups, 0u);
  int value = 0;
  len = sizeof value;
  ASSERT_EQ(::getsockopt(s.fd(), SOL_SOCKET, SO_PROTOCOL, &value, &len), 0);
  EXPECT_EQ(value, NETLINK_NETFILTER);
  ASSERT_EQ(::getsockopt(s.fd(), SOL_SOCKET, SO_TYPE, &value, &len), 0);
  EXPECT_EQ(value, SOCK_RAW);
  // No descriptor or status flags.
  EXPECT_EQ(::fcntl(s.fd(), F_GETFD), 0);
  EXPECT_EQ(::fcntl(s.fd(), F_GETFL) & O_NONBLOCK, 0);
}

// Without the sets the kernel refuses every request and, since nothing asked
// it to keep its answers short, echoes each whole request: exactly what
// sendto handed it.
TEST_F(IpSetSocketTest, SendsTheExactRequestBytesNumberedFromOne) {
  IpSetSocket s = open();
  for (const auto& g : testdata::kGoldenRequests) {
    SCOPED_TRACE(g.entry);
    Status st = s.Add(g.set, g.entry);
    EXPECT_TRUE(st.ok()) << st.error().Message();
  }
  EXPECT_EQ(seq_.Last(), 4u);
  std::vector<Answer> answers = pendingAnswers(s.fd());
  ASSERT_EQ(answers.size(), std::size(testdata::kGoldenRequests));
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto& g = testdata::kGoldenRequests[i];
    SCOPED_TRACE(g.entry);
    EXPECT_EQ(answers[i].seq, g.seq);
    EXPECT_EQ(answers[i].error, -ENOENT);
    EXPECT_EQ(testdata::Hex(answers[i].request), g.hex);
  }
}

TEST_F(IpSetSocketTest, AddedEntriesLandAndTheKernelStaysSilent) {
  createSets();
  IpSetSocket s = open();
  const char* v4[] = {"203.0.113.7", "10.0.0.0/8", "10.1.2.3/8"};
  for (const char* e : v4) EXPECT_TRUE(s.Add("blackhole4", e).ok()) << e;
  EXPECT_TRUE(s.Add("blackhole6", "2001:db8::1/64").ok());
  // The same entry again: no exclusive flag, so no "already added" answer.
  EXPECT_TRUE(s.Add("blackhole4", "203.0.113.7").ok());
  EXPECT_EQ(seq_.Last(), 5u);
  EXPECT_TRUE(pendingAnswers(s.fd()).empty());

  EXPECT_TRUE(member("blackhole4", "203.0.113.7"));
  EXPECT_TRUE(member("blackhole4", "10.200.0.1"));
  EXPECT_TRUE(member("blackhole6", "2001:db8::ffff"));
  EXPECT_FALSE(member("blackhole6", "2001:db8:0:1::1"));
}

TEST_F(IpSetSocketTest, EntryThatDoesNotParseIsNotSentAndTakesNoNumber) {
  IpSetSocket s = open();
  Status st = s.Add("blackhole6", "192.0.2.1:80/64");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code(), netaddr::ParseErrc::kBadAddress);
  st = s.Add("blackhole4", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(seq_.Last(), 0u);
  EXPECT_TRUE(pendingAnswers(s.fd()).empty());

  // The next request is the first one of the counter.
  ASSERT_TRUE(s.Add("blackhole4", "192.0.2.1").ok());
  std::vector<Answer> answers = pendingAnswers(s.fd());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].seq, 1u);
}

TEST_F(IpSetSocketTest, BadSetNameIsRefusedBeforeSending) {
  IpSetSocket s = open();
  for (std::string name : {std::string(), std::string(32, 'x'), std::string("a\0b", 3)}) {
    Status st = s.Add(name, "192.0.2.1");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Code(), Errc::kBadSetName);
  }
  EXPECT_EQ(seq_.Last(), 0u);
  EXPECT_TRUE(pendingAnswers(s.fd()).empty());
}

TEST(IpSetSocket, WithoutASocketAddFailsWithTheSendError) {
  IpSetSocket s;
  Status st = s.Add("blackhole4", "192.0.2.1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "bad file descriptor");
  EXPECT_EQ(st.error().Code(), std::errc::bad_file_descriptor);
}

int nextFreeFd() {
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST(IpSetSocket, OpenReportsTheSystemErrorAndLeavesNoDescriptor) {
  struct Case {
    long nr;
    int err;
    const char* text;
  } cases[] = {
      {SYS_socket, EACCES, "permission denied"},
      {SYS_socket, EPERM, "operation not permitted"},
      {SYS_socket, EAFNOSUPPORT, "address family not supported by protocol"},
      {SYS_socket, EPROTONOSUPPORT, "protocol not supported"},
      {SYS_socket, EINVAL, "invalid argument"},
      {SYS_socket, EMFILE, "too many open files"},
      {SYS_socket, ENFILE, "too many open files in system"},
      {SYS_socket, ENOBUFS, "no buffer space available"},
      {SYS_socket, ENOMEM, "cannot allocate memory"},
      // A failed bind closes the socket it made.
      {SYS_bind, EADDRINUSE, "address already in use"},
      {SYS_bind, EPERM, "operation not permitted"},
      {SYS_bind, EINVAL, "invalid argument"},
      {SYS_bind, ENOMEM, "cannot allocate memory"},
      {SYS_bind, ENOBUFS, "no buffer space available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + std::string(c.nr == SYS_bind ? " from bind" : " from socket"));
    int next = nextFreeFd();
    std::optional<Result<IpSetSocket>> opened;
    std::thread([&] {
      ASSERT_TRUE(testsupport::FailSyscall(c.nr, c.err)) << std::strerror(errno);
      opened.emplace(IpSetSocket::Open());
    }).join();
    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->ok());
    EXPECT_EQ(opened->error().Message(), c.text);
    EXPECT_EQ(opened->error().Code(), std::error_code(c.err, std::generic_category()));
    EXPECT_EQ(nextFreeFd(), next);
  }
}

TEST(SequenceCounter, StartsAtZeroAndWraps) {
  SequenceCounter c;
  EXPECT_EQ(c.Last(), 0u);
  EXPECT_EQ(c.Next(), 1u);
  EXPECT_EQ(c.Next(), 2u);
  EXPECT_EQ(c.Last(), 2u);

  SequenceCounter nearEnd(0xfffffffe);
  EXPECT_EQ(nearEnd.Next(), 0xffffffffu);
  EXPECT_EQ(nearEnd.Next(), 0u);
  EXPECT_EQ(nearEnd.Next(), 1u);
}

TEST(SequenceCounter, ConcurrentRequestsNeverShareANumber) {
  SequenceCounter c;
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::vector<uint32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(c.Next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint32_t{kThreads * kEach});
}

}  // namespace
}  // namespace moatline::netlink
