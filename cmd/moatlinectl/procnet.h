#pragma once

// Who listens on a TCP port in this network namespace, and with which
// capabilities, from /proc. The parsers are pure; FindListener reads /proc.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace moatline::ctl {

// The socket inode of a listener on IPv4 `addr` (host order) and `port` in
// the text of /proc/net/tcp, if there is one.
std::optional<uint64_t> ListenerInode(std::string_view procNetTcp, uint32_t addr, uint16_t port);

// The effective capability mask of /proc/PID/status text ("CapEff:" line).
std::optional<uint64_t> EffectiveCapabilities(std::string_view procStatus);

// When a process started, in seconds since the epoch: its start in clock
// ticks after boot (field 22 of /proc/PID/stat, counted after the command
// name's closing parenthesis, which may itself hold blanks and parentheses)
// plus the boot time ("btime" of /proc/stat).
std::optional<double> ProcessStartTime(std::string_view procPidStat, std::string_view procStat,
                                       long ticksPerSecond);

struct Listener {
  pid_t pid = 0;
  std::string name;     // /proc/PID/comm
  uint64_t capEff = 0;  // effective capabilities
  std::optional<double> startTime;  // seconds since the epoch
};

// The process holding the listening socket on addr:port of this network
// namespace. Errors: nobody listens (ENOENT), or the socket's owner could
// not be found (a process this user may not inspect).
Result<Listener> FindListener(uint32_t addr, uint16_t port);

}  // namespace moatline::ctl
