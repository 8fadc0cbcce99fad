#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "platform/http/test_server.h"
#include "tests/support/syscall_fault.h"

namespace moatline::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Count;
using testing::LogCapture;
using testing::NormalizeDate;
using testing::TestServer;

const std::string kHandled =
    "HTTP/1.1 444 status code 444\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n";
const std::string kHandledClose =
    "HTTP/1.1 444 status code 444\r\nDate: {date}\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
const std::string kFailureFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
const std::string kNext = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
// A date in the answer takes 29 bytes where the expectation has "{date}".
constexpr size_t kDateGrowth = 29 - 6;

std::string Header(size_t fieldBytes) {
  std::string s = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  s += std::string(fieldBytes - s.size() - 4, 'a');
  s += "\r\n\r\n";
  return s;
}

std::string Chunked(size_t data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data);
  return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
         std::string(data, 'd') + "\r\n0\r\n\r\n";
}

std::string Post(size_t declared, size_t sent) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
         std::string(sent, 'b');
}

struct Row {
  std::string name;
  std::string request;
  std::string answer;                // Date normalised
  bool closes;                       // false: the connection serves another request after it
  std::vector<std::string> handled;  // paths the handler saw
};

std::vector<Row> Rows() {
  const std::string moved = "<a href=\"/a/c?x=1\">Moved Permanently</a>.\n\n";
  return {
      {"handled",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Real-IP: 1.2.3.4\r\n\r\n",
       kHandled,
       false,
       {"/"}},
      {"HEAD",
       "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 444 status code 444\r\nDate: {date}\r\n\r\n",
       false,
       {"/h"}},
      {"HTTP/1.0",
       "GET / HTTP/1.0\r\n\r\n",
       "HTTP/1.0 444 status code 444\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n",
       true,
       {"/"}},
      {"HTTP/1.0 keep-alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 444 status code 444\r\nDate: {date}\r\nContent-Length: 0\r\nConnection: "
       "keep-alive\r\n\r\n",
       false,
       {"/"}},
      {"Connection: close",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       kHandledClose,
       true,
       {"/"}},
      {"small body cleared", Post(100, 100), kHandled, false, {"/"}},
      {"body just below the limit cleared", Post(262143, 262143), kHandled, false, {"/"}},
      {"declared body at the limit", Post(262144, 0), kHandledClose, true, {"/"}},
      {"HTTP/1.0 body at the limit",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n",
       "HTTP/1.0 444 status code 444\r\nDate: {date}\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n",
       true,
       {"/"}},
      {"chunked body cleared", Chunked(100), kHandled, false, {"/"}},
      {"chunked body over the limit", Chunked(262145), kHandledClose, true, {"/"}},
      {"malformed chunk",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       kHandledClose,
       true,
       {"/"}},
      {"100-continue with a body",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       kHandledClose,
       true,
       {"/"}},
      {"100-continue without a body",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
       kHandled,
       false,
       {"/"}},
      {"other expectation",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: {date}\r\nContent-Length: "
       "0\r\n\r\n",
       true,
       {}},
      {"OPTIONS *",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: {date}\r\n\r\n",
       false,
       {}},
      {"OPTIONS * with 4096 body bytes",
       Post(4096, 4096).replace(0, 6, "OPTIONS *"),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: {date}\r\n\r\n",
       false,
       {}},
      {"OPTIONS * with 4097 body bytes",
       Post(4097, 4097).replace(0, 6, "OPTIONS *"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: {date}\r\n\r\n",
       true,
       {}},
      {"GET *",
       "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n",
       true,
       {}},
      {"HTTP/2 preface",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n",
       true,
       {}},
      {"CONNECT to an authority",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n",
       false,
       {}},
      {"CONNECT to a path",
       "CONNECT /a//b HTTP/1.1\r\nHost: x\r\n\r\n",
       kHandled,
       false,
       {"/a//b"}},
      {"unclean GET",
       "GET //a/./b/../c?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
       "/a/c?x=1\r\nDate: {date}\r\nContent-Length: " +
           std::to_string(moved.size()) + "\r\n\r\n" + moved,
       false,
       {}},
      {"unclean HEAD",
       "HEAD //a HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
       "/a\r\nDate: {date}\r\n\r\n",
       false,
       {}},
      {"unclean POST",
       "POST /x/.. HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n",
       false,
       {}},
      {"missing Host",
       "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header" + kFailureFields +
           "400 Bad Request: missing required Host header",
       true,
       {}},
      {"malformed Host",
       "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header" + kFailureFields +
           "400 Bad Request: malformed Host header",
       true,
       {}},
      {"invalid header name",
       "GET / HTTP/1.1\r\nHost: x\r\nX Y: z\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name" + kFailureFields +
           "400 Bad Request: invalid header name",
       true,
       {}},
      {"invalid header value",
       "GET / HTTP/1.1\r\nHost: x\r\nX: \x01\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header value" + kFailureFields +
           "400 Bad Request: invalid header value",
       true,
       {}},
      {"HTTP/2.0",
       "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + kFailureFields +
           "505 HTTP Version Not Supported: unsupported protocol version",
       true,
       {}},
      {"gzip body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + kFailureFields + "Unsupported transfer encoding",
       true,
       {}},
      {"garbage",
       "HELLO\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kFailureFields + "400 Bad Request",
       true,
       {}},
      {"bad length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kFailureFields + "400 Bad Request",
       true,
       {}},
      {"head at the limit", Header((1 << 20) + 4096), kHandled, false, {"/"}},
      {"head over the limit",
       Header((1 << 20) + 4097),
       "HTTP/1.1 431 Request Header Fields Too Large" + kFailureFields +
           "431 Request Header Fields Too Large",
       true,
       {}},
  };
}

TEST(Server, AnswersEachRequestExactly) {
  TestServer server;
  size_t seen = 0;
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.name);
    Client c(server.port());
    c.Send(row.request);
    std::string answer;
    if (row.closes) {
      bool closed = false;
      answer = c.ReadToEnd(&closed);
      EXPECT_TRUE(closed) << "the server did not close";
    } else {
      size_t size =
          row.answer.size() + (row.answer.find("{date}") != std::string::npos ? kDateGrowth : 0);
      answer = c.ReadN(size);
    }
    EXPECT_EQ(NormalizeDate(answer), row.answer);
    std::vector<std::string> want = row.handled;
    if (!row.closes) {
      // The connection is open and in step: it serves the next request.
      c.Send(kNext);
      EXPECT_EQ(NormalizeDate(c.ReadAnswer()), kHandled);
      want.push_back("/next");
    }
    auto paths = server.handler.paths();
    std::vector<std::string> got(paths.begin() + static_cast<long>(seen), paths.end());
    EXPECT_EQ(got, want);
    seen = paths.size();
  }
}

TEST(Server, PassesTheFirstRealIPFieldAsSent) {
  TestServer server;
  Client c(server.port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\nx-real-ip: 1.1.1.1, 2.2.2.2\r\nX-Real-IP: 3.3.3.3\r\n\r\n");
  EXPECT_EQ(NormalizeDate(c.ReadAnswer()), kHandled);
  ASSERT_EQ(server.handler.seen().size(), 1u);
  EXPECT_EQ(server.handler.seen()[0].realIp, "1.1.1.1, 2.2.2.2");
}

TEST(Server, AnswersPipelinedRequestsInOrder) {
  TestServer server;
  Client c(server.port());
  c.Send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\nPOST /two HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "2\r\n\r\n"
      "ab\r\nGET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string all = c.ReadToEnd(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(NormalizeDate(all), kHandled + kHandled + kHandledClose);
  EXPECT_EQ(server.handler.paths(), (std::vector<std::string>{"/one", "/two", "/three"}));
}

TEST(Server, LeavesAPipelinedRequestUnreadUntilTheAnswerIsOut) {
  TestServer server;
  Client c(server.port());
  c.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server.handler.WaitForSeen(1, 5s));
  c.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  // The handler has not returned: no answer yet, and the second request
  // has not been read.
  EXPECT_TRUE(c.Quiet(200ms));
  EXPECT_EQ(server.handler.seen().size(), 1u);
  server.handler.Release(server.io);
  EXPECT_EQ(NormalizeDate(c.ReadAnswer()), kHandled);
  EXPECT_EQ(NormalizeDate(c.ReadAnswer()), kHandled);
  EXPECT_EQ(server.handler.paths(), (std::vector<std::string>{"/hold", "/second"}));
}

TEST(Server, ServesManyRequestsOnOneConnection) {
  TestServer server;
  Client c(server.port());
  for (int i = 0; i < 200; ++i) {
    c.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(NormalizeDate(c.ReadAnswer()), kHandled) << i;
  }
  EXPECT_EQ(server.handler.seen().size(), 200u);
}

TEST(Server, IdleConnectionsWakeForTheirNextRequest) {
  TestServer server;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->Send(kNext);
    ASSERT_EQ(NormalizeDate(clients.back()->ReadAnswer()), kHandled) << i;
  }
  // Every one of them idle; woken in the reverse order, a head split in two.
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    (*it)->Send(kNext.substr(0, 7));
    ASSERT_TRUE((*it)->Quiet(5ms));
    (*it)->Send(kNext.substr(7));
    EXPECT_EQ(NormalizeDate((*it)->ReadAnswer()), kHandled);
  }
  EXPECT_EQ(server.handler.seen().size(), 100u);
  // A client that ends its side while idle has the connection closed.
  clients.front()->ShutdownWrite();
  EXPECT_EQ(clients.front()->WaitForEnd(5s), 0);
  // The others stay.
  clients.back()->Send(kNext);
  EXPECT_EQ(NormalizeDate(clients.back()->ReadAnswer()), kHandled);
}

TEST(Server, SkipsLineBreaksAfterAPostBody) {
  TestServer server;
  Client c(server.port());
  c.Send(Post(2, 2) + "\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(NormalizeDate(c.ReadAnswer()), kHandled);
  EXPECT_EQ(NormalizeDate(c.ReadAnswer()), kHandled);
  EXPECT_EQ(server.handler.paths(), (std::vector<std::string>{"/", "/after"}));
}

// A pause long enough that the checks made during it cannot outlast it.
ServerOptions SlowLinger() {
  ServerOptions options;
  options.lingerDelay = 2s;
  return options;
}

TEST(Server, ShutsDownSendingAndPausesBeforeClosingAfterATooLongBody) {
  TestServer server(SlowLinger());
  Client c(server.port());
  c.Send(Post(262144, 0));
  EXPECT_EQ(NormalizeDate(c.ReadAnswer()), kHandledClose);
  // The server's end of sending arrives at once ...
  EXPECT_EQ(c.WaitForEnd(5s), 0);
  // ... while its socket stays open: bytes sent now are taken in silence.
  c.Send("x");
  EXPECT_FALSE(c.Reset(100ms));
  // After the pause it closes with those bytes unread, which resets.
  EXPECT_TRUE(c.Reset(5s));
}

TEST(Server, PausesAfterTheTooLargeAnswer) {
  TestServer server(SlowLinger());
  Client c(server.port());
  c.Send(Header((1 << 20) + 4097));
  EXPECT_EQ(c.ReadAnswer(true), "HTTP/1.1 431 Request Header Fields Too Large" + kFailureFields);
  EXPECT_EQ(c.ReadN(35), "431 Request Header Fields Too Large");
  EXPECT_EQ(c.WaitForEnd(5s), 0);
  c.Send("x");
  EXPECT_FALSE(c.Reset(100ms));
  EXPECT_TRUE(c.Reset(5s));
}

TEST(Server, ClosesWithoutPauseAfterABodyReadError) {
  // With a pause of an hour, only a close without pause resets in time.
  ServerOptions options;
  options.lingerDelay = std::chrono::hours(1);
  TestServer server(options);
  Client c(server.port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(NormalizeDate(c.ReadAnswer()), kHandledClose);
  EXPECT_EQ(c.WaitForEnd(5s), 0);
  c.Send("x");
  EXPECT_TRUE(c.Reset(5s));
}

// The end of the stream comes with the request, before the server reads:
// no later edge announces it, yet the connection closes after the answer.
TEST(Server, ClosesAfterAnsweringARequestSentWithTheEndOfStream) {
  TestServer server;
  for (int i = 0; i < 3; ++i) {
    Client c(server.port());
    c.Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ShutdownWrite();
    bool closed = false;
    EXPECT_EQ(NormalizeDate(c.ReadToEnd(&closed)), kHandled);
    EXPECT_TRUE(closed);
  }
}

TEST(Server, IgnoresAClientThatLeavesMidRequest) {
  TestServer server;
  {
    Client c(server.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Real");
  }
  {
    Client c(server.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    c.ShutdownWrite();
    bool closed = false;
    EXPECT_EQ(c.ReadToEnd(&closed), "");
    EXPECT_TRUE(closed);
  }
  Client other(server.port());
  other.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(NormalizeDate(other.ReadAnswer()), kHandled);
  EXPECT_EQ(server.handler.paths(), (std::vector<std::string>{"/other"}));
}

// Every way a client ends its connection, at every byte of a request (head,
// body, and once answered and idle): the server gives each socket back. A
// few hundred connections end at once, their ending sent either with their
// bytes (one readiness report for both) or after the server read them.
TEST(Server, GivesBackTheSocketOfEveryConnectionThatEnds) {
  const std::string request =
      "POST /p HTTP/1.1\r\nHost: x\r\nX-Real-IP: 198.51.100.7\r\nContent-Length: 10\r\n\r\n"
      "0123456789";
  enum class Ending { kReset, kClose, kHalfClose };
  auto end = [](Client& c, Ending e) {
    if (e == Ending::kReset) c.Abort();
    if (e == Ending::kClose) c.Close();
    if (e == Ending::kHalfClose) c.ShutdownWrite();
  };
  struct Case {
    const char* name;
    bool afterRead;
  };
  for (const Case& c : {Case{"ending with the bytes", false},
                        Case{"ending after the server read them", true}}) {
    SCOPED_TRACE(c.name);
    TestServer server;
    const size_t before = testing::OpenDescriptors();
    std::vector<std::pair<std::unique_ptr<Client>, Ending>> clients;
    size_t halfOpen = 0;
    for (Ending e : {Ending::kReset, Ending::kClose, Ending::kHalfClose}) {
      for (size_t cut = 0; cut <= request.size(); ++cut) {
        auto client = std::make_unique<Client>(server.port());
        if (cut > 0) client->Send(request.substr(0, cut));
        if (!c.afterRead) end(*client, e);
        halfOpen += e == Ending::kHalfClose;
        clients.emplace_back(std::move(client), e);
      }
    }
    if (c.afterRead) {
      // The complete requests are handled, the others read and waiting.
      ASSERT_TRUE(server.handler.WaitForSeen(3, 5s));
      std::this_thread::sleep_for(100ms);
      for (auto& [client, e] : clients) end(*client, e);
    }
    ASSERT_GE(clients.size(), 240u);
    // Only the clients' half-closed sockets stay.
    const size_t expected = before + halfOpen;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (testing::OpenDescriptors() > expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // A leak shows as more; the process may have closed one of its own
    // meanwhile.
    EXPECT_LE(testing::OpenDescriptors(), expected);
    // The server goes on serving.
    Client other(server.port());
    other.Send(kNext);
    EXPECT_EQ(NormalizeDate(other.ReadAnswer()), kHandled);
  }
}

// CPU time of thread `tid` of this process, in seconds.
double ThreadCpuSeconds(pid_t tid) {
  std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // Fields after the command's closing parenthesis: state is the first,
  // user and system time (in clock ticks) the 12th and 13th.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || n == 0) return -1;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// With TCP_INQ refused on the server's I/O thread, a read that returned
// bytes cannot tell whether more wait: the connection reads again, finds
// nothing, then waits. Idle connections cost no CPU and every request is
// answered, whole or in pieces.
TEST(Server, ServesAndIdlesWithoutTheKernelsCountOfWhatIsLeft) {
  TestServer server;
  std::promise<pid_t> ioThread;
  asio::post(server.io, [&] {
    bool installed = testsupport::FailSyscallWith(SYS_setsockopt, 2, TCP_INQ, ENOPROTOOPT);
    int one = 1, probe = ::socket(AF_INET, SOCK_STREAM, 0);
    bool refused = ::setsockopt(probe, IPPROTO_TCP, TCP_INQ, &one, sizeof one) != 0;
    ::close(probe);
    ioThread.set_value(installed && refused ? static_cast<pid_t>(::syscall(SYS_gettid)) : 0);
  });
  const pid_t tid = ioThread.get_future().get();
  ASSERT_NE(tid, 0) << "TCP_INQ not refused";

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->Send(kNext.substr(0, 9));
    ASSERT_TRUE(clients.back()->Quiet(5ms));
    clients.back()->Send(kNext.substr(9));
    ASSERT_EQ(NormalizeDate(clients.back()->ReadAnswer()), kHandled) << i;
  }
  // Every connection idle: a spinning thread would use the whole 2 s.
  const double before = ThreadCpuSeconds(tid);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_LT(ThreadCpuSeconds(tid) - before, 0.5);
  for (auto& c : clients) {
    c->Send(kNext + kNext);
    EXPECT_EQ(NormalizeDate(c->ReadAnswer()), kHandled);
    EXPECT_EQ(NormalizeDate(c->ReadAnswer()), kHandled);
  }
  EXPECT_EQ(server.handler.seen().size(), 60u);
  clients.front()->ShutdownWrite();
  EXPECT_EQ(clients.front()->WaitForEnd(5s), 0);
}

// Heads beyond their free bytes share a budget: the server holds no more
// than it, the connections that need more wait (and are answered once others
// finish), and short requests go on being answered.
TEST(Server, HoldsLongHeadsWithinTheBudgetAndPausesTheRest) {
  ServerOptions options;
  options.freeHeadBytes = 4096;
  options.maxHeaderBytes = 128 << 10;
  options.headBudget = 512 << 10;
  TestServer server(options);
  const std::string head =
      "GET /slow HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(64 << 10, 'a');
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<Client>(server.port()));
    slow.back()->Send(head);
  }
  // 32 heads of 64 KiB: four get a share of the budget, the others wait.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.headBytesCharged() < options.headBudget &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.headBytesCharged(), options.headBudget);
  // A short request is not held up.
  Client other(server.port());
  other.Send(kNext);
  EXPECT_EQ(NormalizeDate(other.ReadAnswer()), kHandled);
  // Every long head is answered once ended: paused, never refused.
  for (auto& c : slow) c->Send("\r\n\r\n");
  for (auto& c : slow) EXPECT_EQ(NormalizeDate(c->ReadAnswer()), kHandled);
  // The last share comes back once its answer is out.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (server.headBytesCharged() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.headBytesCharged(), 0u);
  EXPECT_EQ(server.handler.seen().size(), 33u);
}

// A head over the limit gets its 431 even when it had to wait for the
// budget on the way.
// A server whose head budget is small, and an unfinished head that spends it.
ServerOptions SmallHeadBudget() {
  ServerOptions options;
  options.freeHeadBytes = 4096;
  options.headBudget = 64 << 10;
  return options;
}
const std::string kBudgetSpender =
    "GET /h HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(100 << 10, 'a');

TEST(Server, RefusesAHeadOverTheLimitAfterWaitingForTheBudget) {
  TestServer server(SmallHeadBudget());
  Client holder(server.port());
  holder.Send(kBudgetSpender);
  Client large(server.port());
  std::thread sender([&] { large.Send(Header((1 << 20) + 4097)); });
  // The large head waits while the first holds the budget ...
  EXPECT_TRUE(large.Quiet(300ms));
  // ... and is refused at the limit once the first one finishes.
  holder.Send("\r\n\r\n");
  EXPECT_EQ(NormalizeDate(holder.ReadAnswer()), kHandled);
  EXPECT_EQ(large.ReadAnswer(true), "HTTP/1.1 431 Request Header Fields Too Large" + kFailureFields);
  sender.join();
}

// A connection paused for the budget that is reset is closed.
TEST(Server, ClosesAPausedConnectionThatIsReset) {
  TestServer server(SmallHeadBudget());
  Client holder(server.port());
  holder.Send(kBudgetSpender);
  // Counted once the holder is accepted and holds the budget.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.headBytesCharged() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(server.headBytesCharged(), 0u);
  const size_t before = testing::OpenDescriptors();
  {
    Client paused(server.port());
    paused.Send(kBudgetSpender);
    std::this_thread::sleep_for(100ms);
    paused.Abort();
  }
  deadline = std::chrono::steady_clock::now() + 5s;
  while (testing::OpenDescriptors() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::OpenDescriptors(), before);
  holder.Send("\r\n\r\n");
  EXPECT_EQ(NormalizeDate(holder.ReadAnswer()), kHandled);
}

TEST(Server, FinishesTheHandlerOfAClientThatLeft) {
  TestServer server;
  {
    Client c(server.port());
    c.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(server.handler.WaitForSeen(1, 5s));
  }
  server.handler.Release(server.io);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.handler.releasedCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server.handler.releasedCount(), 1);
  Client other(server.port());
  other.Send(kNext);
  EXPECT_EQ(NormalizeDate(other.ReadAnswer()), kHandled);
}

TEST(Server, LogsAHandlerFailureAndClosesThatConnectionAlone) {
  LogCapture log;
  TestServer server;
  Client idle(server.port());
  idle.Send(kNext);
  ASSERT_EQ(NormalizeDate(idle.ReadAnswer()), kHandled);

  Client c(server.port());
  c.Send("GET /panic HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(c.ReadToEnd(&closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(log.WaitFor("http: panic serving", 5s));
  std::string text = log.text();
  // "YYYY/MM/DD hh:mm:ss " and the message.
  ASSERT_GT(text.size(), 20u);
  EXPECT_EQ(text[4], '/');
  EXPECT_EQ(text[13], ':');
  EXPECT_EQ(text.substr(20, text.find('\n') + 1 - 20),
            "http: panic serving 127.0.0.1:" + std::to_string(c.localPort()) + ": boom\n");
  // The stack trace follows on the next lines, and the entry ends the line.
  size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.compare(first + 1, 21, "task http connection "), 0) << text;
  EXPECT_GT(Count(text, "\n"), 3u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_LE(text.size(), (64u << 10) + 200u);

  // The other connection goes on.
  idle.Send(kNext);
  EXPECT_EQ(NormalizeDate(idle.ReadAnswer()), kHandled);
}

TEST(Server, SettingsDefaultToTheSystemsFixedValues) {
  ServerOptions o;
  EXPECT_EQ(o.maxHeaderBytes, 1048576u + 4096u);
  EXPECT_EQ(o.maxClearedBody, 262144u);
  EXPECT_EQ(o.maxOptionsBody, 4096u);
  EXPECT_EQ(o.lingerDelay, 500ms);
  EXPECT_EQ(o.acceptRetryMin, 5ms);
  EXPECT_EQ(o.acceptRetryMax, 1s);
}

TEST(Server, AcceptedSocketsHaveNoDelayAndKeepAliveProbes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ConfigureAcceptedSocket(fd));
  auto get = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 9);
  ::close(fd);
}

TEST(Server, ConnectionsItAcceptsRunAKeepAliveTimer) {
  TestServer server;
  Client c(server.port());
  c.Send(kNext);
  ASSERT_EQ(NormalizeDate(c.ReadAnswer()), kHandled);
  std::string cmd = "ss -tnoH state established '( sport = :" + std::to_string(server.port()) +
                    " and dport = :" + std::to_string(c.localPort()) + " )' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // "timer:(keepalive,14sec,0)": probes start after at most 15 s idle.
  size_t at = out.find("timer:(keepalive,");
  ASSERT_NE(at, std::string::npos) << out;
  int seconds = std::atoi(out.c_str() + at + 17);
  EXPECT_GE(seconds, 10) << out;
  EXPECT_LE(seconds, 15) << out;
}

TEST(Server, ListenReportsFailuresInGoForm) {
  asio::io_context io;
  testing::RecordingHandler h;
  Server first(io, h);
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  uint16_t port = first.LocalEndpoint().port();
  Server second(io, h);
  Status st = second.Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_EQ(Server(io, h).Listen("127.0.0.1").error().Message(),
            "listen tcp: address 127.0.0.1: missing port in address");
  EXPECT_FALSE(Server(io, h).Listen("localhost:1").ok());
  EXPECT_FALSE(Server(io, h).Listen("127.0.0.1:70000").ok());
  Server v6(io, h);
  if (v6.Listen("[::1]:0").ok()) {
    EXPECT_TRUE(v6.LocalEndpoint().address().is_v6());
  }
}

TEST(Server, StopsAcceptingWhenClosed) {
  TestServer server;
  server.Close();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!server.served() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.served().value_or("still serving"), "http: Server closed");
}

// The listening socket of the server on `port`, found among this process's
// descriptors.
int ListenerFd(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    sockaddr_in sa{};
    len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        ntohs(sa.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(Server, EndsServingOnAPermanentAcceptFailure) {
  LogCapture log;
  TestServer server;
  int fd = ListenerFd(server.port());
  ASSERT_GE(fd, 0);
  // A listener shut down stops listening: accept fails with EINVAL.
  ::shutdown(fd, SHUT_RDWR);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!server.served() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(
      server.served().value_or("still serving"),
      "accept tcp 127.0.0.1:" + std::to_string(server.port()) + ": accept4: invalid argument");
  EXPECT_EQ(Count(log.text(), "Accept error"), 0u);
}

TEST(Server, RetriesAcceptAfterRunningOutOfDescriptorsWithDoublingPauses) {
  FILE* p = ::popen("timeout 60 " ACCEPT_PROBE " 2>&1", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  size_t at = out.find("port ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" +
                             std::to_string(std::atoi(out.c_str() + at + 5)) +
                             ": accept4: too many open files; retrying in ";
  // In order: 5 ms, 10 ms, 20 ms, the connection served once descriptors
  // are back; then, after that success, 5 ms again.
  size_t pos = 0;
  for (const std::string& step :
       {prefix + "5ms\n", prefix + "10ms\n", prefix + "20ms\n", std::string("answered first\n"),
        prefix + "5ms\n", prefix + "10ms\n", std::string("answered second\n")}) {
    size_t found = out.find(step, pos);
    ASSERT_NE(found, std::string::npos) << "missing after " << pos << ": " << step << "\n" << out;
    pos = found + step.size();
  }
  // Every log line has the logger's form.
  EXPECT_EQ(Count(out, prefix), Count(out, "http: Accept error: "));
}

TEST(Server, DecidesWhatFollowsEachAcceptFailure) {
  struct Case {
    int err;
    AcceptRetry want;
  };
  const Case cases[] = {
      {EAGAIN, AcceptRetry::kWait},         {EINTR, AcceptRetry::kAtOnce},
      {ECONNABORTED, AcceptRetry::kAtOnce}, {ENETDOWN, AcceptRetry::kAtOnce},
      {EPROTO, AcceptRetry::kAtOnce},       {ENOPROTOOPT, AcceptRetry::kAtOnce},
      {EHOSTDOWN, AcceptRetry::kAtOnce},    {ENONET, AcceptRetry::kAtOnce},
      {EHOSTUNREACH, AcceptRetry::kAtOnce}, {EOPNOTSUPP, AcceptRetry::kAtOnce},
      {ENETUNREACH, AcceptRetry::kAtOnce},  {EMFILE, AcceptRetry::kAfterPause},
      {ENFILE, AcceptRetry::kAfterPause},   {ETIMEDOUT, AcceptRetry::kAfterPause},
      {EINVAL, AcceptRetry::kStop},         {EBADF, AcceptRetry::kStop},
      {ENOTSOCK, AcceptRetry::kStop},       {ENOMEM, AcceptRetry::kStop},
      {ENOBUFS, AcceptRetry::kStop},        {EPERM, AcceptRetry::kStop},
      {EFAULT, AcceptRetry::kStop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptFailureAction(c.err), c.want) << std::strerror(c.err);
  }
}

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Makes the accept4 calls of one thread fail with chosen errors, as the
// kernel reports a network error pending on a new connection: the calls
// stop at a seccomp filter and a supervisor thread answers them, the first
// ones with the errors given (the connection stays queued), later ones by
// letting the call run.
class AcceptFaults {
 public:
  explicit AcceptFaults(std::vector<int> errors) : errors_(std::move(errors)) {}
  ~AcceptFaults() {
    stop_ = true;
    if (supervisor_.joinable()) supervisor_.join();
    // Later calls of the filtered thread fail with ENOSYS.
    if (fd_ >= 0) ::close(fd_);
  }

  // Filters the calling thread. False when the system refuses.
  bool Install() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(SYS_accept4), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    fd_ = static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    if (fd_ < 0) return false;
    supervisor_ = std::thread([this] { supervise(); });
    return true;
  }

  // The failures answered so far.
  int failed() const { return failed_; }

 private:
  void supervise() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      seccomp_notif req;
      std::memset(&req, 0, sizeof req);
      if (::ioctl(fd_, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
      seccomp_notif_resp resp;
      std::memset(&resp, 0, sizeof resp);
      resp.id = req.id;
      if (static_cast<size_t>(failed_) < errors_.size()) {
        resp.error = -errors_[static_cast<size_t>(failed_)];
        ++failed_;
      } else {
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      ::ioctl(fd_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }

  std::vector<int> errors_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::thread supervisor_;
};

TEST(Server, AcceptsOnAfterNetworkErrorsPendingOnNewConnections) {
  const std::vector<int> pending = {ENETDOWN,     EPROTO,    ENOPROTOOPT, EHOSTDOWN,
                                    EHOSTUNREACH, ENONET, EOPNOTSUPP,  ENETUNREACH};
  LogCapture log;
  AcceptFaults faults(pending);
  std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
  // Filter the server's I/O thread, where Serve calls accept4.
  std::promise<bool> installed;
  asio::post(server->io, [&] { installed.set_value(faults.Install()); });
  if (!installed.get_future().get()) GTEST_SKIP() << "seccomp user notification refused";

  // The connection waiting behind the failures is served.
  Client c(server->port());
  c.Send(kNext);
  EXPECT_EQ(NormalizeDate(c.ReadAnswer()), kHandled);
  EXPECT_EQ(faults.failed(), static_cast<int>(pending.size()));
  EXPECT_EQ(server->served().value_or("still serving"), "still serving");
  // And so is the next one.
  Client d(server->port());
  d.Send(kNext);
  EXPECT_EQ(NormalizeDate(d.ReadAnswer()), kHandled);
  EXPECT_EQ(Count(log.text(), "Accept error"), 0u);
  // The server goes while the supervisor still answers its calls.
  server.reset();
}

TEST(Server, ListenAndServeReportsAListenFailure) {
  asio::io_context io;
  testing::RecordingHandler h;
  auto result = asio::co_spawn(io, ListenAndServe("127.0.0.1", h), asio::use_future);
  io.run_for(5s);
  // The future is set from outside the io_context.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get().error().Message(),
            "listen tcp: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace moatline::http
