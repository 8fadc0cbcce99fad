#pragma once

// The state directory that moatlinectl's units share (StateDirectory=
// moatline): where it is, the last sync's result kept there, and writing a
// file there so that a reader never sees half of it. Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <functional>

#include "platform/base/error.h"
#include "platform/base/text.h"

namespace moatline::ctl {

// Where the units keep their state when neither --state-dir nor
// $STATE_DIRECTORY says.
inline constexpr const char* kDefaultStateDir = "/var/lib/moatline";
// The last successful sync's result, in the state directory.
inline constexpr const char* kSyncStateFile = "sync.json";
// The last canary's result, written by `metrics --canary`, reported by
// every run after it: {"finished_ms":..,"success":0|1,"round_trip_ms":..}.
inline constexpr const char* kCanaryStateFile = "canary.json";

// --state-dir, else the first entry of $STATE_DIRECTORY (systemd separates
// several with ":"), else kDefaultStateDir.
std::string StateDirectory(const std::optional<std::string>& option, const char* environment);

// A flat JSON object, read key by key.
class FlatJson {
 public:
  explicit FlatJson(std::string_view s) : s_(s) {}

  // Calls onNumber(key, text) for numbers; strings, booleans and null are
  // skipped. Fails on anything else.
  template <class Fn>
  Status Read(Fn&& onNumber) {
    if (!take('{')) return fail("not a JSON object");
    if (take('}')) return end();
    for (;;) {
      auto key = string();
      if (!key) return fail("expected a key");
      if (!take(':')) return fail("expected ':'");
      skipBlanks();
      if (pos_ < s_.size() && s_[pos_] == '"') {
        if (!string()) return fail("bad string");
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        size_t start = pos_;
        while (pos_ < s_.size() && std::string_view("+-.0123456789eE").find(s_[pos_]) !=
                                       std::string_view::npos) {
          ++pos_;
        }
        if (pos_ == start) return fail("expected a number, a string, a boolean or null");
        if (Status st = onNumber(*key, s_.substr(start, pos_ - start)); !st.ok()) return st;
      }
      if (take('}')) return end();
      if (!take(',')) return fail("expected ',' or '}'");
    }
  }

 private:
  void skipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' ||
                                s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool take(char c) {
    skipBlanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  // A string without escapes other than \" and \\ (keys are plain names).
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') {
        if (++pos_ >= s_.size()) return std::nullopt;
      }
      out += s_[pos_++];
    }
    if (pos_ >= s_.size()) return std::nullopt;
    ++pos_;
    return out;
  }
  Status end() {
    skipBlanks();
    return pos_ == s_.size() ? Status() : fail("text after the object");
  }
  Error fail(const char* what) const { return Error(Sprintf("%s at byte %zu", what, pos_)); }

  std::string_view s_;
  size_t pos_ = 0;
};

// The sync's result: {"finished_ms":..,"since_ms":..,"read":N,"added":N,
// "expired":N,"unblocked":N,"refused":N,"skipped":N,"lacking":N}. Times are
// milliseconds of the Redis server's clock. Other keys are ignored; a count
// that is missing stays unknown.
struct SyncState {
  int64_t finishedMs = 0;
  std::optional<int64_t> read, added, expired, unblocked, refused, skipped, lacking;
};
// Parses the file's text: one flat JSON object whose values are numbers,
// strings, booleans or null; "finished_ms" is required and every known key
// must hold an integer. Pure.
Result<SyncState> ParseSyncState(std::string_view json);

// Writes `text` to `path` so that a reader sees the old file or the new one
// whole: a temporary file in the same folder (named with a leading "." and
// no ".prom" ending, which the collector skips), written, given `mode`,
// flushed to disk, renamed over `path`, and the folder flushed. The
// temporary file is removed when any step fails.
Status WriteFileAtomically(const std::string& path, std::string_view text, mode_t mode = 0644);

}  // namespace moatline::ctl
