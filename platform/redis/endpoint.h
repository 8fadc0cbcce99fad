#pragma once

// Address texts of the Redis client: the server
// name a TLS connection verifies, and the endpoint type named to the server
// when opting in to maintenance notifications. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/hostport.h"

namespace moatline::redis {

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
