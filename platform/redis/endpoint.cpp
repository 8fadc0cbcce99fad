#include "platform/redis/endpoint.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace moatline::redis {

namespace {

// Classifies an IP literal; false when `host` is not one.
bool classifyIp(const std::string& host, bool& internal) {
  unsigned char a[16];
  if (inet_pton(AF_INET6, host.c_str(), a) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, mapped, 12) != 0) {
      static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      internal = std::memcmp(a, loopback, 16) == 0 ||      // ::1
                 (a[0] & 0xfe) == 0xfc ||                  // fc00::/7 unique local
                 (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);  // fe80::/10 link-local
      return true;
    }
    // An IPv4-mapped address is judged as the IPv4 address it carries.
    std::memmove(a, a + 12, 4);
  } else if (inet_pton(AF_INET, host.c_str(), a) != 1) {
    return false;
  }
  internal = a[0] == 10 ||                            // 10/8
             (a[0] == 172 && (a[1] & 0xf0) == 16) ||  // 172.16/12
             (a[0] == 192 && a[1] == 168) ||          // 192.168/16
             a[0] == 127 ||                           // loopback
             (a[0] == 169 && a[1] == 254);            // link-local
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string TlsServerName(std::string_view address) {
  size_t i = address.rfind(':');
  return std::string(i == std::string_view::npos ? address : address.substr(0, i));
}

std::string EndpointType(std::string_view address, bool tls) {
  auto hp = SplitHostPort(address);
  std::string host = hp ? hp->host : std::string(address);
  bool internal = false;
  if (classifyIp(host, internal)) {
    if (tls) return internal ? "internal-fqdn" : "external-fqdn";
    return internal ? "internal-ip" : "external-ip";
  }
  std::string lower;
  for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view suffix :
       {"localhost", ".local", ".internal", ".corp", ".lan", ".intranet", ".private"}) {
    if (endsWith(lower, suffix)) return "internal-fqdn";
  }
  if (lower.find('.') == std::string::npos) return "internal-fqdn";
  return "external-fqdn";
}

}  // namespace moatline::redis
