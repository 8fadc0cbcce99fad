// Applies block payloads the way the subscriber task does: opens the kernel
// IP-set interface of the current network namespace, then runs the address
// blocker on every line of a file (parse, build, send, log line on standard
// error), each checked against this host's protected networks first.
// Prints the count and the time of the blocking loop on standard
// output, the file reading left out.
//
// Usage: blocker_bench <payload-file>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/firewall/blocker.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <payload-file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::vector<std::string> payloads;
  for (std::string line; std::getline(in, line);) payloads.push_back(line);
  if (payloads.empty()) {
    std::fprintf(stderr, "no payloads in %s\n", argv[1]);
    return 2;
  }

  moatline::Status opened = moatline::firewall::openIpSetInterface();
  if (!opened.ok()) {
    std::fprintf(stderr, "opening the IP-set interface: %s\n", opened.error().Message().c_str());
    return 1;
  }
  // This host's protection, as start-up sets it: each add first drains the
  // interface-address events and checks the protected networks.
  auto fixed = moatline::fleet::FixedProtectionsFromEnvironment();
  auto interfaces = moatline::netlink::AddressCache::Open();
  if (!fixed.ok() || !interfaces.ok()) {
    std::fprintf(stderr, "protection: %s\n",
                 (fixed.ok() ? interfaces.error() : fixed.error()).Message().c_str());
    return 1;
  }
  moatline::firewall::setHostProtection(std::make_unique<moatline::fleet::HostProtection>(
      std::move(fixed.value()), std::move(interfaces.value())));
  auto start = std::chrono::steady_clock::now();
  for (const auto& p : payloads) moatline::firewall::blockAddress(p);
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("%zu %lld\n", payloads.size(), static_cast<long long>(ns));
  return 0;
}
