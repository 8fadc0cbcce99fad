#include "platform/netaddr/netaddr.h"

#include <cstdio>
#include <cstring>

#include "platform/base/text.h"

namespace moatline::netaddr {

namespace {

class ParseCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "netaddr"; }
  std::string message(int e) const override {
    switch (static_cast<ParseErrc>(e)) {
      case ParseErrc::kBadAddress:
        return "not an IP address";
      case ParseErrc::kBadPrefixLength:
        return "bad prefix length";
    }
    return "unknown netaddr error";
  }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict dotted decimal into out[0..3].
bool parse4(std::string_view s, uint8_t* out) {
  int field = 0;
  int value = 0;
  int digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return false;  // leading zero
      value = value * 10 + (c - '0');
      if (value > 255) return false;
      ++digits;
    } else if (c == '.') {
      if (digits == 0 || field == 3) return false;
      out[field++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (field != 3 || digits == 0) return false;
  out[3] = static_cast<uint8_t>(value);
  return true;
}

// RFC 4291 text form without a zone into out[0..15].
bool parse6(std::string_view s, uint8_t* out) {
  uint8_t ip[16] = {};
  int i = 0;          // bytes filled
  int ellipsis = -1;  // byte index where "::" stands, or -1
  size_t p = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    p = 2;
    if (p == s.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < 16) {
    size_t start = p;
    unsigned group = 0;
    // One digit more than a group may hold, so a fifth digit is seen.
    while (p < s.size() && p - start < 5) {
      int h = hexValue(s[p]);
      if (h < 0) break;
      group = group * 16 + static_cast<unsigned>(h);
      ++p;
    }
    if (p == start) return false;
    if (p < s.size() && s[p] == '.') {
      // A dotted IPv4 part fills the last 32 bits and ends the text.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parse4(s.substr(start), ip + i)) return false;
      i += 4;
      p = s.size();
      break;
    }
    if (p - start > 4) return false;
    ip[i] = static_cast<uint8_t>(group >> 8);
    ip[i + 1] = static_cast<uint8_t>(group);
    i += 2;
    if (p == s.size()) break;
    if (s[p] != ':') return false;
    ++p;
    if (p == s.size()) return false;  // a single trailing ":"
    if (s[p] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      ++p;
      if (p == s.size()) break;
    }
  }
  if (p != s.size()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    std::memmove(ip + ellipsis + n, ip + ellipsis, static_cast<size_t>(i - ellipsis));
    std::memset(ip + ellipsis, 0, static_cast<size_t>(n));
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  std::memcpy(out, ip, 16);
  return true;
}

// One address, IPv6 zone allowed; no Error built on the way (a prefix is
// first tried as a whole address, so failing here is a common path).
bool parseAddr(std::string_view text, Addr& out, std::string_view* zone) {
  if (zone != nullptr) *zone = {};
  size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    // Only IPv6 carries a zone.
    std::string_view z = text.substr(percent + 1);
    std::array<uint8_t, 16> b;
    if (z.empty() || !parse6(text.substr(0, percent), b.data())) return false;
    if (zone != nullptr) *zone = z;
    out = Addr::From16(b);
    return true;
  }
  if (text.find(':') != std::string_view::npos) {
    std::array<uint8_t, 16> b;
    if (!parse6(text, b.data())) return false;
    out = Addr::From16(b);
    return true;
  }
  std::array<uint8_t, 4> b;
  if (!parse4(text, b.data())) return false;
  out = Addr::From4(b);
  return true;
}

Error badAddress(std::string_view text) {
  return Error("invalid IP address " + Quote(text), ParseErrc::kBadAddress);
}

}  // namespace

const std::error_category& ParseCategory() {
  static const ParseCategoryImpl category;
  return category;
}

std::error_code make_error_code(ParseErrc e) { return {static_cast<int>(e), ParseCategory()}; }

Addr Addr::From4(const std::array<uint8_t, 4>& bytes) {
  Addr a;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  a.size_ = 4;
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& bytes) {
  Addr a;
  a.bytes_ = bytes;
  a.size_ = 16;
  return a;
}

bool Addr::Is4In6() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return Is6() && std::memcmp(bytes_.data(), kMapped, sizeof kMapped) == 0;
}

Result<Addr> ParseAddr(std::string_view text, std::string_view* zone) {
  Addr addr;
  if (!parseAddr(text, addr, zone)) return badAddress(text);
  return addr;
}

Result<AddrOrPrefix> ParseAddrOrPrefix(std::string_view text) {
  AddrOrPrefix out;
  if (parseAddr(text, out.addr, nullptr)) return out;

  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos || !parseAddr(text.substr(0, slash), out.addr, nullptr)) {
    return badAddress(text);
  }
  std::string_view digits = text.substr(slash + 1);
  bool ok = !digits.empty() && (digits.size() == 1 || digits[0] != '0');
  int bits = 0;
  for (size_t i = 0; ok && i < digits.size(); ++i) {
    char c = digits[i];
    ok = c >= '0' && c <= '9';
    bits = bits * 10 + (c - '0');
    ok = ok && bits <= out.addr.BitLen();
  }
  if (!ok) return Error("bad prefix length in " + Quote(text), ParseErrc::kBadPrefixLength);
  out.prefixLen = static_cast<uint8_t>(bits);
  return out;
}

std::string Format(const Addr& addr) {
  auto b = addr.Bytes();
  char buf[64];
  if (addr.Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  if (!addr.Is6()) return "invalid IP";
  if (addr.Is4In6()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (b[2 * g] << 8) | b[2 * g + 1];
  // The longest run of at least two zero groups; the first one on a tie.
  int bestStart = -1, bestLen = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLen) bestStart = start, bestLen = g - start;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

std::string Format(const AddrOrPrefix& value) {
  std::string out = Format(value.addr);
  if (value.prefixLen) out += "/" + std::to_string(*value.prefixLen);
  return out;
}

}  // namespace moatline::netaddr
