/*
 * Splits an address at its last colon, reads a decimal port and joins the two halves again.
 * SplitHostPort returns the port as unchecked text, so a caller that needs a number passes it on
 * to ParsePort.
 */
#include "platform/base/hostport.h"

namespace moatline {

std::optional<HostPort> SplitHostPort(std::string_view address, std::string* why) {
  auto bad = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    return std::optional<HostPort>();
  };
  size_t i = address.rfind(':');
  if (i == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == address.size()) return bad("missing port in address");
    // The last colon must directly follow the bracket. In "[::1]:1:2" it doesn't, but a colon does
    // follow, so there are too many; in "[::1]x:1" an "x" follows instead.
    if (end + 1 != i) {
      return bad(address[end + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, i);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  }
  // j and k skip the brackets already accepted: for "[::1]:80" the searches start at 1 and 5.
  if (address.substr(j).find('[') != std::string_view::npos) {
    return bad("unexpected '[' in address");
  }
  if (address.substr(k).find(']') != std::string_view::npos) {
    return bad("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(i + 1))};
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits give at most 99999, so v can't wrap before the range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace moatline
