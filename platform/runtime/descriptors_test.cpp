#include "platform/runtime/descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace moatline::runtime {
namespace {

// Sets the soft open-files limit for one test and restores it afterwards.
class OpenFilesLimit {
 public:
  explicit OpenFilesLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit l = saved_;
    l.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
  }
  ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ {};
};

// Another user of descriptors, such as an accept loop: takes every free
// descriptor it can get, and gives them all back at the end.
class Hog {
 public:
  // Takes descriptors until the process has none left; how many it got.
  int TakeAll() {
    int n = 0;
    while (TakeOne()) ++n;
    return n;
  }
  bool TakeOne() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      EXPECT_EQ(errno, EMFILE);
      return false;
    }
    fds_.push_back(fd);
    return true;
  }
  void GiveOne() {
    ::close(fds_.back());
    fds_.pop_back();
  }
  ~Hog() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

// While the hog holds every descriptor, the tests build no gtest messages
// (SCOPED_TRACE): the sanitizers' checks of a new type need a descriptor.

// A socket as the Redis client makes one; -1 when there is no descriptor.
int makeSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Lowest limit that leaves room for the test's own descriptors and a few more.
rlim_t smallLimit() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  // Descriptors are handed out lowest first; this one marks roughly how
  // many the process holds. Room for the reserve and the hog on top.
  return static_cast<rlim_t>(fd) + 64;
}

TEST(RaiseOpenFilesLimit, RaisesTheSoftLimitToTheHardLimit) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GT(before.rlim_max, 64u);
  OpenFilesLimit low(64);
  long raised = RaiseOpenFilesLimit();
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(raised, static_cast<long>(before.rlim_max));
}

TEST(DescriptorReserve, SocketsGetDescriptorsWhenEveryOtherOneIsTaken) {
  OpenFilesLimit limit(smallLimit());
  DescriptorReserve reserve;
  ASSERT_TRUE(reserve.Resize(3));
  EXPECT_EQ(reserve.Held(), 3);
  Hog hog;
  ASSERT_GT(hog.TakeAll(), 0);
  EXPECT_EQ(makeSocket(), -1) << "the hog left a descriptor";

  // Each release makes room for exactly one socket; the hog finds nothing.
  std::vector<SpareDescriptor> spares;
  std::vector<int> sockets;
  for (int i = 0; i < 3; ++i) {
    spares.push_back(reserve.Release());
    ASSERT_TRUE(spares.back());
    int s = makeSocket();
    ASSERT_GE(s, 0);
    sockets.push_back(s);
    EXPECT_FALSE(hog.TakeOne());
  }
  EXPECT_EQ(reserve.Held(), 0);
  // An empty reserve releases nothing, and the socket finds no descriptor.
  SpareDescriptor none = reserve.Release();
  EXPECT_FALSE(none);
  EXPECT_EQ(makeSocket(), -1);

  // A closed socket's place goes back to the reserve, not to the hog.
  for (size_t i = 0; i < sockets.size(); ++i) {
    ::close(sockets[i]);
    spares[i].GiveBack();
    EXPECT_FALSE(spares[i]);
    EXPECT_FALSE(hog.TakeOne());
  }
  EXPECT_EQ(reserve.Held(), 3);
  spares.clear();  // given back already: nothing more happens
  EXPECT_EQ(reserve.Held(), 3);
  EXPECT_FALSE(hog.TakeOne());
}

TEST(DescriptorReserve, ASpareTakenMeanwhileIsRefilledOnceADescriptorIsFree) {
  OpenFilesLimit limit(smallLimit());
  DescriptorReserve reserve;
  ASSERT_TRUE(reserve.Resize(2));
  Hog hog;
  hog.TakeAll();
  {
    SpareDescriptor spare = reserve.Release();
    int s = makeSocket();
    ASSERT_GE(s, 0);
    ::close(s);
    // Someone else is quicker than the give-back.
    ASSERT_TRUE(hog.TakeOne());
  }  // given back here: nothing free to reopen it in
  EXPECT_EQ(reserve.Held(), 1);
  EXPECT_EQ(reserve.Size(), 2);
  // Once a descriptor is free, the next release fills the gap first.
  hog.GiveOne();
  SpareDescriptor spare = reserve.Release();
  ASSERT_TRUE(spare);
  EXPECT_EQ(reserve.Held(), 1);
  EXPECT_GE(makeSocket(), 0);
}

TEST(DescriptorReserve, ResizeOpensAndClosesSpares) {
  OpenFilesLimit limit(smallLimit());
  DescriptorReserve reserve;
  EXPECT_FALSE(reserve.Release()) << "a reserve of size 0 releases nothing";
  ASSERT_TRUE(reserve.Resize(4));
  EXPECT_EQ(reserve.Held(), 4);
  SpareDescriptor out = reserve.Release();
  ASSERT_TRUE(reserve.Resize(2));
  // One is out, so one more is held.
  EXPECT_EQ(reserve.Held(), 1);
  out.GiveBack();
  EXPECT_EQ(reserve.Held(), 2);

  // More than the process can open: it holds what it got.
  Hog hog;
  hog.TakeAll();
  hog.GiveOne();
  EXPECT_FALSE(reserve.Resize(4));
  EXPECT_EQ(reserve.Held(), 3);
  EXPECT_EQ(reserve.Size(), 4);
}

TEST(DescriptorReserve, MovingASpareGivesBackOnlyOnce) {
  OpenFilesLimit limit(smallLimit());
  DescriptorReserve reserve;
  ASSERT_TRUE(reserve.Resize(2));
  SpareDescriptor a = reserve.Release();
  SpareDescriptor b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_TRUE(b);
  SpareDescriptor c = reserve.Release();
  EXPECT_EQ(reserve.Held(), 0);
  c = std::move(b);  // c's own spare goes back
  EXPECT_EQ(reserve.Held(), 1);
  c.GiveBack();
  c.GiveBack();
  EXPECT_EQ(reserve.Held(), 2);
}

}  // namespace
}  // namespace moatline::runtime
