#pragma once

// Address texts of the Redis client: splitting "host:port", the server
// name a TLS connection verifies, and the endpoint type named to the server
// when opting in to maintenance notifications. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace moatline::redis {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" the way Go's net.SplitHostPort
// does; std::nullopt with the reason ("missing port in address", "too many
// colons in address", ...) in `why` when the text does not split.
std::optional<HostPort> SplitHostPort(std::string_view address, std::string* why = nullptr);

// The TLS server name: the address text before its last ":", or the whole
// address when it has none.
std::string TlsServerName(std::string_view address);

// "internal-ip", "external-ip", "internal-fqdn" or "external-fqdn" for the
// host part of `address` (the whole address when it does not split):
//   private (RFC 1918, RFC 4193), loopback or link-local unicast IP:
//       internal-ip, or internal-fqdn with TLS
//   any other IP: external-ip, or external-fqdn with TLS
//   a name that, lower-cased, ends with "localhost", ".local", ".internal",
//   ".corp", ".lan", ".intranet" or ".private", or holds no ".": internal-fqdn
//   any other name: external-fqdn
std::string EndpointType(std::string_view address, bool tls);

}  // namespace moatline::redis
