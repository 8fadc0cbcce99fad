#include "cmd/moatlinectl/envfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/text.h"

namespace moatline::ctl {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isNewline(char c) { return c == '\n' || c == '\r'; }

std::string trimRight(std::string s) {
  while (!s.empty() && isBlank(s.back())) s.pop_back();
  return s;
}

}  // namespace

bool ValidEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

EnvAssignments ParseEnvFile(std::string_view text) {
  enum State {
    kKey,
    kPreValue,
    kValue,
    kValueEscape,
    kSingle,
    kDouble,
    kDoubleEscape,
    kComment,
    kCommentEscape
  };
  EnvAssignments out;
  State state = kKey;
  std::string key, value;
  // Length of `value` up to its last character that is no unquoted blank,
  // so trailing blanks of an unquoted part can be dropped.
  size_t keep = 0;

  auto finish = [&] {
    std::string k = trimRight(key);
    value.resize(keep);
    if (ValidEnvName(k)) out.emplace_back(std::move(k), std::move(value));
    key.clear();
    value.clear();
    keep = 0;
  };

  for (char c : text) {
    switch (state) {
      case kKey:
        if (isNewline(c)) {
          key.clear();  // a line without "=" assigns nothing
        } else if (key.empty() && isBlank(c)) {
        } else if (key.empty() && (c == '#' || c == ';')) {
          state = kComment;
        } else if (c == '=') {
          state = kPreValue;
        } else {
          key += c;
        }
        break;
      case kPreValue:
        if (isNewline(c)) {
          finish();
          state = kKey;
        } else if (isBlank(c)) {
        } else if (c == '\'') {
          state = kSingle;
        } else if (c == '"') {
          state = kDouble;
        } else if (c == '\\') {
          state = kValueEscape;
        } else {
          value += c;
          keep = value.size();
          state = kValue;
        }
        break;
      case kValue:
        if (isNewline(c)) {
          finish();
          state = kKey;
        } else if (c == '\\') {
          state = kValueEscape;
        } else {
          value += c;
          if (!isBlank(c)) keep = value.size();
        }
        break;
      case kValueEscape:
        state = kValue;
        if (!isNewline(c)) {
          value += c;
          keep = value.size();
        }
        break;
      case kSingle:
        if (c == '\'') {
          state = kPreValue;
        } else {
          value += c;
          keep = value.size();
        }
        break;
      case kDouble:
        if (c == '"') {
          state = kPreValue;
        } else if (c == '\\') {
          state = kDoubleEscape;
        } else {
          value += c;
          keep = value.size();
        }
        break;
      case kDoubleEscape:
        state = kDouble;
        if (isNewline(c)) break;
        if (c != '"' && c != '\\' && c != '`' && c != '$') value += '\\';
        value += c;
        keep = value.size();
        break;
      case kComment:
        if (c == '\\') {
          state = kCommentEscape;
        } else if (isNewline(c)) {
          state = kKey;
        }
        break;
      case kCommentEscape:
        state = kComment;
        break;
    }
  }
  if (state == kPreValue || state == kValue || state == kValueEscape || state == kSingle ||
      state == kDouble || state == kDoubleEscape) {
    finish();
  }
  return out;
}

namespace {

// Why someone other than root could change what `st` describes, or "".
std::string othersMayWrite(const struct stat& st, bool folder) {
  if (st.st_uid != 0) return Sprintf("owned by uid %u, not root", static_cast<unsigned>(st.st_uid));
  bool sticky = folder && (st.st_mode & S_ISVTX);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky) {
    return Sprintf("writable by others than root (mode %04o)",
                   static_cast<unsigned>(st.st_mode & 07777));
  }
  return "";
}

}  // namespace

Result<EnvAssignments> ReadEnvFile(const std::string& path) {
  auto fail = [&path](const std::string& why) { return Error("read " + path + ": " + why); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error::Wrap("read " + path, Error::FromErrno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::Wrap("read " + path, Error::FromErrno(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (std::string why = othersMayWrite(st, false); !why.empty()) return fail(why);
  // The folders of the file actually opened, symbolic links resolved.
  char resolved[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), resolved, sizeof resolved - 1);
  if (n <= 0) return Error::Wrap("read " + path, Error::FromErrno(errno));
  std::string folder(resolved, static_cast<size_t>(n));
  while (folder.size() > 1) {
    folder.resize(std::max<size_t>(folder.rfind('/'), 1));
    struct stat dst;
    if (::stat(folder.c_str(), &dst) != 0) return Error::Wrap("read " + path, Error::FromErrno(errno));
    if (std::string why = othersMayWrite(dst, true); !why.empty()) return fail(folder + " " + why);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::Wrap("read " + path, Error::FromErrno(errno));
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  return ParseEnvFile(text);
}

}  // namespace moatline::ctl
