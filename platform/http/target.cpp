/*
 * Splits a request target into host, escaped path and raw query, and supplies the string rewrites
 * that go with it. ParseTarget refuses control bytes, then parseWithScheme cuts off scheme, query
 * and authority in that order and passes the pieces down. The table in shouldEscape decides both
 * which raw bytes unescape accepts in a host and which ones escapePath rewrites, so a change there
 * moves parsing and output together. Nothing is kept between calls, and the resulting query is a
 * view of the caller's text.
 */
#include "platform/http/target.h"

#include <cstdint>
#include <cstring>

namespace moatline::http {

namespace {

// Parts of a URL, each with its own escaping rules.
enum class Mode { kPath, kHost, kZone, kUserPassword };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// strchr also matches the terminating NUL of the set, so a zero byte is ruled out first.
bool oneOf(const char* set, unsigned char c) { return c != 0 && std::strchr(set, c) != nullptr; }

// Whether `c` must be percent-escaped in the given part.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  // Hosts keep the sub-delimiters, ":" and "[]" of a port and an IPv6
  // literal, and the few bytes that could not be escaped in a host anyway.
  if ((mode == Mode::kHost || mode == Mode::kZone) && oneOf("!$&'()*+,;=:[]<>\"", c)) {
    return false;
  }
  if (oneOf("-_.~", c)) return false;
  // Of the reserved bytes a path escapes only "?".
  if (oneOf("$&+,/:;=?@", c)) return mode == Mode::kPath ? c == '?' : true;
  return true;
}

// Decodes percent escapes; false for a malformed one or, in a host, for a
// byte a host may not hold.
bool unescape(std::string_view s, Mode mode, std::string* out) {
  // This first pass only validates, which lets the decoding pass below read two digits after each
  // "%" without checks and leaves *out untouched on failure.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      // In a host, escapes stand only for bytes >= 0x80, except "%25" in an
      // IPv6 zone.
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      // A zone may spell out "%25", a blank or a byte that a host takes unescaped: "%41" passes as
      // "A", while "%2F" is refused because shouldEscape wants "/" escaped in a host.
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::kHost)) return false;
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && shouldEscape(c, mode)) {
      return false;
    }
    ++i;
  }
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out->push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
    } else {
      out->push_back(s[i++]);
    }
  }
  return true;
}

std::string escapePath(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (shouldEscape(c, Mode::kPath)) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Whether a raw path can stand as its own escaped form.
bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    // These bytes stand as sent, although escapePath would rewrite some, such as "[" to "%5B",
    // once another byte forces re-escaping. "%" can pass because unescape has already checked the
    // escapes.
    if (oneOf("!$&'()*+,;=:@[]%", c)) continue;
    if (shouldEscape(c, Mode::kPath)) return false;
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isAlnum(c) && !oneOf("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

bool parseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // For "[fe80::1%25en0]:80" the pieces are "[fe80::1", "%25en0" and "]:80", giving
      // "[fe80::1%en0]:80". They are decoded apart because the zone takes escapes that the address
      // and port refuse.
      std::string a, b, c;
      if (!unescape(host.substr(0, zone), Mode::kHost, &a)) return false;
      if (!unescape(host.substr(zone, close - zone), Mode::kZone, &b)) return false;
      if (!unescape(host.substr(close), Mode::kHost, &c)) return false;
      *out = a + b + c;
      return true;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return unescape(host, Mode::kHost, out);
}

bool parseAuthority(std::string_view authority, std::string* host) {
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHost(authority, host);
  // The host is written before the userinfo is checked, so *host may be filled even when the
  // result is false.
  if (!parseHost(authority.substr(at + 1), host)) return false;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return false;
  std::string scratch;
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return unescape(userinfo, Mode::kUserPassword, &scratch);
  return unescape(userinfo.substr(0, colon), Mode::kUserPassword, &scratch) &&
         unescape(userinfo.substr(colon + 1), Mode::kUserPassword, &scratch);
}

// Splits off a leading "scheme:". Returns false for a ":" at the very start.
bool splitScheme(std::string_view raw, std::string_view* scheme, std::string_view* rest) {
  *scheme = {};
  *rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      *scheme = raw.substr(0, i);
      *rest = raw.substr(i + 1);
      return true;
    }
    return true;
  }
  return true;
}

bool parseWithScheme(std::string_view raw, std::string_view* query, Target* out) {
  std::string_view scheme, rest;
  if (!splitScheme(raw, &scheme, &rest)) return false;
  *query = {};
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    *query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // A scheme with a rootless rest is opaque ("mailto:x"): it has no path.
    return !scheme.empty();
  }
  if (!scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, &out->host)) return false;
  }
  std::string decoded;
  if (!unescape(rest, Mode::kPath, &decoded)) return false;
  // Re-escaping works from decoded bytes and can lose detail: "/%2Fa" stays as sent, but "/%2F^"
  // decodes to "//^" and comes out as "//%5E".
  out->escapedPath = validEncodedPath(rest) ? std::string(rest) : escapePath(decoded);
  return true;
}

}  // namespace

// Clears *out first because several forms write just some of the fields, and a reused Target would
// keep old values.
bool ParseTarget(std::string_view target, bool connectAuthority, Target* out) {
  out->host.clear();
  out->escapedPath.clear();
  out->rawQuery = {};
  if (target.empty()) return false;
  // Runs over the whole target before any split, and is the one check that the query bytes get.
  for (unsigned char c : target) {
    if (isCtl(c)) return false;
  }
  if (target == "*" && !connectAuthority) {
    out->escapedPath = "*";
    return true;
  }
  if (!connectAuthority) return parseWithScheme(target, &out->rawQuery, out);
  // The authority form is read as an absolute URL with the scheme "http";
  // the query then points into the target itself.
  std::string absolute = "http://" + std::string(target);
  std::string_view query;
  if (!parseWithScheme(absolute, &query, out)) return false;
  // query views the local string, which dies on return, so it is carried over to target by length.
  // In "h:1?z" the query has size 1 and the target 5, so the view starts at 4.
  if (!query.empty()) out->rawQuery = target.substr(target.size() - query.size());
  return true;
}

// Works on the escaped text, so "%2e%2e" is an ordinary segment. While the loop runs, out starts
// with "/" and ends with one just when it is the bare root.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path;
  if (p[0] != '/') path.push_back('/');
  path.append(p);
  // Lexical cleaning of a rooted path; `dotdot` is where ".." stops.
  std::string out = "/";
  size_t r = 1;
  const size_t n = path.size();
  const size_t dotdot = 1;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last segment and then its slash: "/a/b" shrinks to "/a/" and then to "/a".
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // Looks at the input's last byte: "/a/./" gives "/a/" but "/a/." gives "/a".
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// ASCII bytes, "%" included, pass unchanged, so existing escapes are not doubled and a second call
// changes nothing.
std::string HexEscapeNonASCII(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Makes one pass over the input, so the "&" of an inserted reference is not escaped again; a
// second call would turn "&lt;" into "&amp;lt;".
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&#34;";
    } else if (c == '\'') {
      out += "&#39;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace moatline::http
