// moatlinectl canary: a real block through this host's endpoint, checked in
// this host's set, then removed again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cmd/moatlinectl/cli.h"
#include "platform/base/text.h"

namespace moatline::ctl {
namespace {

// The canary's address: TEST-NET-3 (RFC 5737), never a real client.
constexpr const char* kCanaryAddress = "203.0.113.254";

using Clock = std::chrono::steady_clock;

// One request to the local endpoint; the status code of its answer.
Result<int> requestBlock(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kEndpointPort);
  sa.sin_addr.s_addr = htonl(kEndpointAddr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return Error::Wrap("connect to 127.0.0.1:1621", Error::FromErrno(err));
  }
  std::string req =
      "GET /moatlinectl-canary HTTP/1.1\r\nHost: 127.0.0.1:1621\r\nX-Real-IP: " + address +
      "\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    int err = errno;
    ::close(fd);
    return Error::Wrap("send the request", Error::FromErrno(err));
  }
  std::string answer;
  char buf[1024];
  while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, n);
  }
  ::close(fd);
  // "HTTP/1.1 444 ..."
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) {
    return Error("no HTTP answer from 127.0.0.1:1621");
  }
  return std::atoi(answer.c_str() + 9);
}

std::string millis(Clock::duration d) {
  return Sprintf("%.1fms", std::chrono::duration<double, std::milli>(d).count());
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

Report CanaryCommand(Cli& cli, std::span<char*> args) {
  auto operands = ParseOptions(cli, args, {}, [](int, const char*) { return false; });
  if (!operands.ok()) return UsageError("canary", operands.error().Message());
  if (!operands->empty()) return UsageError("canary", "takes no operands");

  auto settings = LoadSettings(cli);
  auto sets = OpenSets();
  if (!sets.ok()) return Report::Failure(1, sets.error().Message());
  // A canary left over from an interrupted run would make the check pass.
  auto present = sets->Test(kSet4, kCanaryAddress);
  if (!present.ok()) {
    return Report::Failure(1, std::string("set blackhole4: ") + present.error().Message());
  }
  if (*present) {
    (void)sets->Del(kSet4, kCanaryAddress);
    // A network entry that covers the address cannot be told apart from
    // the canary's own.
    auto still = sets->Test(kSet4, kCanaryAddress);
    if (!still.ok() || *still) {
      return Report::Failure(1, std::string("blackhole4 holds a network covering ") +
                                    kCanaryAddress +
                                    ": the canary cannot tell its own block apart");
    }
  }

  Clock::time_point start = Clock::now();
  auto status = requestBlock(kCanaryAddress);
  Clock::duration httpTime = Clock::now() - start;
  if (!status.ok() || *status != 444) {
    return Report::Failure(1, status.ok()
                                  ? Sprintf("the endpoint answered %d, not 444", *status)
                                  : "block request: " + status.error().Message());
  }
  bool enforced = false;
  Clock::time_point deadline = start + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    auto in = sets->Test(kSet4, kCanaryAddress);
    if (in.ok() && *in) {
      enforced = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Clock::duration roundTrip = Clock::now() - start;

  std::optional<int64_t> subscribers;
  if (settings.ok()) {
    auto client = ConnectRedis(*settings);
    if (client.ok()) {
      auto n = Subscribers(**client);
      if (n.ok()) subscribers = *n;
      (*client)->Close();
    }
  }
  if (enforced) (void)sets->Del(kSet4, kCanaryAddress);

  std::string count = subscribers ? std::to_string(*subscribers) : "unknown";
  Report r;
  r.status = enforced ? 0 : 1;
  r.ok = enforced;
  r.Field("address", kCanaryAddress)
      .Field("http_ms", ms(httpTime))
      .Field("round_trip_ms", enforced ? ms(roundTrip) : -1.0)
      .Field("subscribers", subscribers ? Json(*subscribers) : Json());
  if (enforced) {
    r.text = Sprintf(
        "canary %s enforced on this host: round trip %s (endpoint answered 444 in %s), %s "
        "subscriber(s) on \"blackhole\"; removed from blackhole4 again\n",
        kCanaryAddress, millis(roundTrip).c_str(), millis(httpTime).c_str(), count.c_str());
  } else {
    r.text = Sprintf(
        "canary %s NOT enforced on this host: the endpoint answered 444 but blackhole4 did not get "
        "the address within 5s (%s subscriber(s) on \"blackhole\"); run moatlinectl doctor\n",
        kCanaryAddress, count.c_str());
  }
  return r;
}

}  // namespace moatline::ctl
