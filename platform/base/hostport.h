#pragma once

// Network address texts shared by the layers that dial and listen: splitting
// "host:port" the way Go's net.SplitHostPort does, reading a port number and
// joining a host and a port back. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace moatline {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port"; std::nullopt with the reason
// ("missing port in address", "too many colons in address", "missing ']' in
// address", "unexpected '[' in address", "unexpected ']' in address") in
// `why` when the text does not split.
std::optional<HostPort> SplitHostPort(std::string_view address, std::string* why = nullptr);

// A decimal port 0 to 65535 without sign or blanks; std::nullopt otherwise.
std::optional<uint16_t> ParsePort(std::string_view text);

// "host:port", with brackets around a host holding a ":" (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace moatline
