#pragma once

// How the tests make a host as the deployment guide sets one up: both sets,
// and the guide's drop rules (loopback accepted first, then members dropped
// in raw PREROUTING, before connection tracking). Each string is a shell
// command run inside the host's namespace; an empty one is left out.

#include <string>

namespace moatline::testsupport {

struct GuideHost {
  std::string sets =
      "ipset create blackhole4 hash:net family inet maxelem 65536 && "
      "ipset create blackhole6 hash:net family inet6 maxelem 65536";
  std::string rules4 =
      "iptables -t raw -A PREROUTING -i lo -j ACCEPT && "
      "iptables -t raw -A PREROUTING -m set --match-set blackhole4 src -j DROP";
  std::string rules6 =
      "ip6tables -t raw -A PREROUTING -i lo -j ACCEPT && "
      "ip6tables -t raw -A PREROUTING -m set --match-set blackhole6 src -j DROP";
  bool daemon = true;  // the built daemon runs there
};

}  // namespace moatline::testsupport
