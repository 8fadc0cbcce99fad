#include "cmd/moatlinectl/envfile.h"

#include <errno.h>

#include <fstream>
#include <sstream>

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

Result<EnvAssignments> ReadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Wrap("read " + path, Error::FromErrno(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return ParseEnvFile(text.str());
}

}  // namespace moatline::ctl
