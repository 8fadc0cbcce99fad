#include "cmd/moatlinectl/procnet.h"

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace moatline::ctl {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<uint64_t> ListenerInode(std::string_view procNetTcp, uint32_t addr, uint16_t port) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout
  // inode" The address is the in-memory word printed in hex, so on a little-endian host 127.0.0.1
  // is 0100007F; the port is in host order.
  char want[16];
  uint32_t net = __builtin_bswap32(addr);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) net = addr;
  std::snprintf(want, sizeof want, "%08X:%04X", net, port);
  std::istringstream in{std::string(procNetTcp)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) {
      continue;
    }
    if (local == want && st == "0A") return std::strtoull(inode.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

std::optional<uint64_t> EffectiveCapabilities(std::string_view procStatus) {
  std::istringstream in{std::string(procStatus)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return std::nullopt;
}

std::optional<double> ProcessStartTime(std::string_view procPidStat, std::string_view procStat,
                                       long ticksPerSecond) {
  size_t close = procPidStat.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  // After ")": state (field 3) ... starttime (field 22).
  std::istringstream f{std::string(procPidStat.substr(close + 1))};
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(f >> field)) return std::nullopt;
  }
  char* end = nullptr;
  unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  std::istringstream in{std::string(procStat)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    unsigned long long boot = std::strtoull(line.c_str() + 6, &end, 10);
    if (end == line.c_str() + 6) return std::nullopt;
    return static_cast<double>(boot) + static_cast<double>(ticks) / ticksPerSecond;
  }
  return std::nullopt;
}

Result<Listener> FindListener(uint32_t addr, uint16_t port) {
  std::optional<uint64_t> inode = ListenerInode(readFile("/proc/net/tcp"), addr, port);
  if (!inode) return Error::FromErrno(ENOENT);
  const std::string target = "socket:[" + std::to_string(*inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return Error::Wrap("open /proc", Error::FromErrno(errno));
  std::optional<pid_t> owner;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      char link[64];
      std::string path = fdDir + "/" + f->d_name;
      ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
      if (n > 0 && std::string_view(link, n) == target) {
        owner = static_cast<pid_t>(pid);
        break;
      }
    }
    ::closedir(fds);
    if (owner) break;
  }
  ::closedir(proc);
  if (!owner) return Error("the listening socket's owner is not visible to this user");
  Listener l;
  l.pid = *owner;
  l.name = readFile("/proc/" + std::to_string(*owner) + "/comm");
  while (!l.name.empty() && l.name.back() == '\n') l.name.pop_back();
  l.capEff =
      EffectiveCapabilities(readFile("/proc/" + std::to_string(*owner) + "/status")).value_or(0);
  l.startTime = ProcessStartTime(readFile("/proc/" + std::to_string(*owner) + "/stat"),
                                 readFile("/proc/stat"), ::sysconf(_SC_CLK_TCK));
  return l;
}

}  // namespace moatline::ctl
