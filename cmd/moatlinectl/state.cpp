#include "cmd/moatlinectl/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/text.h"

namespace moatline::ctl {

std::string StateDirectory(const std::optional<std::string>& option, const char* environment) {
  if (option) return *option;
  if (environment && *environment) {
    std::string first(environment);
    return first.substr(0, first.find(':'));
  }
  return kDefaultStateDir;
}

Result<SyncState> ParseSyncState(std::string_view json) {
  SyncState s;
  std::optional<int64_t> finished;
  const std::pair<const char*, std::optional<int64_t>*> counts[] = {
      {"finished_ms", &finished}, {"read", &s.read},       {"added", &s.added},
      {"expired", &s.expired},    {"unblocked", &s.unblocked}, {"refused", &s.refused},
      {"skipped", &s.skipped},    {"lacking", &s.lacking},
  };
  Status st = FlatJson(json).Read([&](const std::string& key, std::string_view text) -> Status {
    for (const auto& [name, field] : counts) {
      if (key != name) continue;
      std::string t(text);
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(t.c_str(), &end, 10);
      if (*end != '\0' || errno == ERANGE || v < 0) {
        return Error(Sprintf("%s is not a count: %s", name, t.c_str()));
      }
      *field = v;
    }
    return {};
  });
  if (!st.ok()) return st.error();
  if (!finished) return Error("no finished_ms");
  s.finishedMs = *finished;
  return s;
}

Status WriteFileAtomically(const std::string& path, std::string_view text, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::Wrap("create a file in " + dir, Error::FromErrno(errno));
  auto failed = [&](const char* step) {
    Error e = Error::Wrap(Sprintf("%s %s", step, tmp.c_str()), Error::FromErrno(errno));
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write");
    done += n;
  }
  // mkstemp makes the file 0600: node-exporter reads it as another user.
  if (::fchmod(fd, mode) != 0) return failed("chmod");
  if (::fsync(fd) != 0) return failed("fsync");
  if (::close(fd) != 0) {
    fd = -1;
    return failed("close");
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename");
  // The rename itself lasts once the folder is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace moatline::ctl
