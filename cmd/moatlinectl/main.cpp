// moatlinectl: the operator's control tool of the Moatline Firewall Manager.
//
//   moatlinectl [--env-file FILE] [--json] [--verbose] COMMAND
//     doctor [--expect N]   checks that blocks are enforced on this host
//     canary                blocks a documentation address through the local
//                           endpoint, checks it reached this host's set, removes it
//     block [--fleet] ADDRESS   adds to this host's set (--fleet: publishes it
//                               to every host, as the proxy does)
//     unblock ADDRESS       removes from this host's set
//     list [SET]            streams the members of the sets
//
// The Redis settings are the daemon's: FILE, else /etc/default/moatline-firewall
// when it exists, else the environment.

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/moatlinectl/doctor.h"
#include "cmd/moatlinectl/envfile.h"
#include "internal/localdb/redis.h"
#include "platform/base/text.h"
#include "platform/log/log.h"
#include "platform/netaddr/netaddr.h"
#include "platform/netlink/ipset_query.h"
#include "platform/runtime/io_thread.h"

namespace moatline::ctl {
namespace {

constexpr const char* kDefaultEnvFile = "/etc/default/moatline-firewall";
// The canary's address: TEST-NET-3 (RFC 5737), never a real client.
constexpr const char* kCanaryAddress = "203.0.113.254";
constexpr const char* kRedisVariables[] = {"REDIS_HOST", "REDIS_SSL", "REDIS_DATABASE",
                                           "REDIS_USER", "REDIS_PASSWORD"};

using Clock = std::chrono::steady_clock;

struct Flags {
  std::optional<std::string> envFile;
  bool json = false;
  bool verbose = false;
  bool fleet = false;
  std::optional<int64_t> expect;
  std::vector<std::string> args;  // the command and its operands
};

int usage() {
  std::fputs(
      "usage: moatlinectl [--env-file FILE] [--json] [--verbose] COMMAND\n"
      "  doctor [--expect N]      check that blocks are enforced on this host\n"
      "  canary                   block a test address through the local endpoint and verify it\n"
      "  block [--fleet] ADDRESS  add to this host's set (--fleet: publish to every host)\n"
      "  unblock ADDRESS          remove from this host's set\n"
      "  list [SET]               print the members of blackhole4 and blackhole6\n",
      stderr);
  return 2;
}

// The daemon's Redis settings, read as the daemon reads them.
Result<Settings> loadSettings(const Flags& f) {
  std::optional<std::string> path = f.envFile;
  if (!path && ::access(kDefaultEnvFile, F_OK) == 0) path = kDefaultEnvFile;
  std::string source = "the environment";
  if (path) {
    auto vars = ReadEnvFile(*path);
    if (!vars.ok()) return vars.error();
    // The service sees the file's values and none of ours.
    for (const char* v : kRedisVariables) ::unsetenv(v);
    for (const auto& [k, v] : *vars) ::setenv(k.c_str(), v.c_str(), 1);
    source = *path;
  }
  auto options = localdb::optionsFromEnvironment();
  if (!options.ok()) return options.error();
  return Settings{std::move(options.value()), source};
}

// The set and entry the daemon would use for `address`: IPv6 as its /64.
struct Target {
  const char* set;
  std::string entry;
};
Result<Target> targetOf(const std::string& address) {
  Target t{kSet4, address};
  if (address.find(':') != std::string::npos) t = {kSet6, address + "/64"};
  auto parsed = netaddr::ParseAddrOrPrefix(t.entry);
  if (!parsed.ok()) return Error("not an address the daemon blocks: " + Quote(address));
  return t;
}

void printError(const Flags& f, const std::string& what) {
  if (f.json) {
    std::printf("{\"ok\":false,\"error\":%s}\n", JsonString(what).c_str());
  } else {
    std::fprintf(stderr, "moatlinectl: %s\n", what.c_str());
  }
}

Result<netlink::IpSetClient> openSets() {
  auto sets = netlink::IpSetClient::Open();
  if (!sets.ok()) return Error::Wrap("netlink socket", sets.error());
  return sets;
}

int doctor(const Flags& f) {
  auto settings = loadSettings(f);
  if (!settings.ok()) {
    printError(f, settings.error().Message());
    return 1;
  }
  std::vector<CheckResult> results = RunDoctor(*settings, f.expect);
  std::fputs((f.json ? FormatJson(results) : FormatText(results)).c_str(), stdout);
  return ExitStatus(results);
}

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

int canary(const Flags& f) {
  auto settings = loadSettings(f);
  auto sets = openSets();
  if (!sets.ok()) {
    printError(f, sets.error().Message());
    return 1;
  }
  // A canary left over from an interrupted run would make the check pass.
  auto present = sets->Test(kSet4, kCanaryAddress);
  if (!present.ok()) {
    printError(f, std::string("set blackhole4: ") + present.error().Message());
    return 1;
  }
  if (*present) {
    (void)sets->Del(kSet4, kCanaryAddress);
    // A network entry that covers the address cannot be told apart from
    // the canary's own.
    auto still = sets->Test(kSet4, kCanaryAddress);
    if (!still.ok() || *still) {
      printError(f, std::string("blackhole4 holds a network covering ") + kCanaryAddress +
                        ": the canary cannot tell its own block apart");
      return 1;
    }
  }

  Clock::time_point start = Clock::now();
  auto status = requestBlock(kCanaryAddress);
  Clock::duration httpTime = Clock::now() - start;
  if (!status.ok() || *status != 444) {
    printError(f, status.ok() ? Sprintf("the endpoint answered %d, not 444", *status)
                              : "block request: " + status.error().Message());
    return 1;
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

  std::string subscribers = "unknown";
  if (settings.ok()) {
    auto client = ConnectRedis(*settings);
    if (client.ok()) {
      auto n = Subscribers(**client);
      if (n.ok()) subscribers = std::to_string(*n);
      (*client)->Close();
    }
  }
  if (enforced) (void)sets->Del(kSet4, kCanaryAddress);

  if (f.json) {
    std::printf(
        "{\"ok\":%s,\"address\":\"%s\",\"http_ms\":%.3f,\"round_trip_ms\":%.3f,\"subscribers\":%s}"
        "\n",
        enforced ? "true" : "false", kCanaryAddress,
        std::chrono::duration<double, std::milli>(httpTime).count(),
        enforced ? std::chrono::duration<double, std::milli>(roundTrip).count() : -1.0,
        subscribers == "unknown" ? "null" : subscribers.c_str());
  } else if (enforced) {
    std::printf(
        "canary %s enforced on this host: round trip %s (endpoint answered 444 in %s), %s "
        "subscriber(s) on \"blackhole\"; removed from blackhole4 again\n",
        kCanaryAddress, millis(roundTrip).c_str(), millis(httpTime).c_str(), subscribers.c_str());
  } else {
    std::printf(
        "canary %s NOT enforced on this host: the endpoint answered 444 but blackhole4 did not get "
        "the address within 5s (%s subscriber(s) on \"blackhole\"); run moatlinectl doctor\n",
        kCanaryAddress, subscribers.c_str());
  }
  return enforced ? 0 : 1;
}

int block(const Flags& f, const std::string& address) {
  auto t = targetOf(address);
  if (!t.ok()) {
    printError(f, t.error().Message());
    return 2;
  }
  if (f.fleet) {
    auto settings = loadSettings(f);
    if (!settings.ok()) {
      printError(f, settings.error().Message());
      return 1;
    }
    auto client = ConnectRedis(*settings);
    if (!client.ok()) {
      printError(f, "Redis: " + client.error().Message());
      return 1;
    }
    auto n = (*client)->DoBlocking(Context::Background(), {"publish", kChannel, address});
    (*client)->Close();
    if (!n.ok()) {
      printError(f, "PUBLISH: " + n.error().Message());
      return 1;
    }
    if (f.json) {
      std::printf("{\"ok\":true,\"address\":%s,\"receivers\":%lld}\n", JsonString(address).c_str(),
                  static_cast<long long>(n->integer));
    } else {
      std::printf("%s published on \"blackhole\" to %lld host(s)\n", address.c_str(),
                  static_cast<long long>(n->integer));
    }
    return n->integer > 0 ? 0 : 1;
  }
  auto sets = openSets();
  if (!sets.ok()) {
    printError(f, sets.error().Message());
    return 1;
  }
  Status s = sets->Add(t->set, t->entry);
  if (!s.ok() && !netlink::IsExistError(s.error().Code())) {
    printError(f, std::string(t->set) + ": " + s.error().Message());
    return 1;
  }
  if (f.json) {
    std::printf("{\"ok\":true,\"set\":\"%s\",\"entry\":%s}\n", t->set,
                JsonString(t->entry).c_str());
  } else {
    std::printf("%s %s %s on this host\n", t->entry.c_str(), s.ok() ? "added to" : "already in",
                t->set);
  }
  return 0;
}

int unblock(const Flags& f, const std::string& address) {
  auto t = targetOf(address);
  if (!t.ok()) {
    printError(f, t.error().Message());
    return 2;
  }
  auto sets = openSets();
  if (!sets.ok()) {
    printError(f, sets.error().Message());
    return 1;
  }
  Status s = sets->Del(t->set, t->entry);
  if (!s.ok()) {
    printError(f, std::string(t->set) + ": " +
                      (netlink::IsExistError(s.error().Code()) ? t->entry + " is not in the set"
                                                               : s.error().Message()));
    return 1;
  }
  if (f.json) {
    std::printf("{\"ok\":true,\"set\":\"%s\",\"entry\":%s}\n", t->set,
                JsonString(t->entry).c_str());
  } else {
    std::printf("%s removed from %s on this host only (other hosts keep it)\n", t->entry.c_str(),
                t->set);
  }
  return 0;
}

int list(const Flags& f, const std::vector<std::string>& names) {
  auto sets = openSets();
  if (!sets.ok()) {
    printError(f, sets.error().Message());
    return 1;
  }
  int status = 0;
  for (const std::string& name : names) {
    Status s = sets->List(
        name, {[&](const netlink::SetHeader& h) {
                 if (f.json) return;
                 std::printf("# %s %s, %s entries of maxelem %s\n", h.name.c_str(), h.type.c_str(),
                             h.elements ? std::to_string(*h.elements).c_str() : "?",
                             h.maxelem ? std::to_string(*h.maxelem).c_str() : "?");
               },
               [&](const netlink::SetMember& m) {
                 if (f.json) {
                   std::printf("{\"set\":%s,\"entry\":%s}\n", JsonString(name).c_str(),
                               JsonString(m.Text()).c_str());
                 } else {
                   std::printf("%s\n", m.Text().c_str());
                 }
               }});
    if (!s.ok()) {
      printError(f, name + ": " + s.error().Message());
      status = 1;
    }
  }
  return status;
}

int run(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--env-file" && i + 1 < argc) {
      f.envFile = argv[++i];
    } else if (a.rfind("--env-file=", 0) == 0) {
      f.envFile = a.substr(11);
    } else if (a == "--json") {
      f.json = true;
    } else if (a == "--verbose") {
      f.verbose = true;
    } else if (a == "--fleet") {
      f.fleet = true;
    } else if (a == "--expect" && i + 1 < argc) {
      auto n = localdb::parseInt(argv[++i]);
      if (!n.ok() || *n < 0) return usage();
      f.expect = *n;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-' && f.args.empty()) {
      return usage();
    } else {
      f.args.push_back(a);
    }
  }
  if (f.args.empty()) return usage();
  // The Redis client's own diagnostic lines only on request: the checks
  // report its failures themselves.
  if (!f.verbose) log::RedisClient().SetSink([](std::string_view) {});
  runtime::StartIoThread();

  const std::string& cmd = f.args[0];
  if (cmd == "doctor" && f.args.size() == 1) return doctor(f);
  if (cmd == "canary" && f.args.size() == 1) return canary(f);
  if (cmd == "block" && f.args.size() == 2) return block(f, f.args[1]);
  if (cmd == "unblock" && f.args.size() == 2) return unblock(f, f.args[1]);
  if (cmd == "list" && f.args.size() <= 2) {
    if (f.args.size() == 2) return list(f, {f.args[1]});
    return list(f, {kSet4, kSet6});
  }
  return usage();
}

}  // namespace
}  // namespace moatline::ctl

int main(int argc, char** argv) { return moatline::ctl::run(argc, argv); }
