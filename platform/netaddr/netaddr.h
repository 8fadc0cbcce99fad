#pragma once

// IPv4 and IPv6 address and prefix text, parsed strictly. Pure: no sockets, no
// resolver, no locale; every function is thread-safe.
//
// Accepted address forms:
//   IPv4  exactly four decimal fields 0..255 joined by "."; no empty field, no
//         leading zero ("010.0.0.1" is refused), no other character.
//   IPv6  the RFC 4291 text form: groups of one to four hexadecimal digits in
//         either case joined by ":", at most one "::" standing for one or more
//         zero groups, optionally a dotted IPv4 part as the last 32 bits
//         ("::ffff:192.0.2.1"), optionally "%" and a non-empty zone. The zone
//         is everything after the first "%", whatever it holds ("/" included);
//         it is dropped from the result.
// No brackets, no blanks, no IPv4 shorthand ("10.1"), no hexadecimal IPv4.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/error.h"

namespace moatline::netaddr {

// Why a text was refused.
enum class ParseErrc {
  // The text is not an address (nor "address/length" where one is allowed).
  kBadAddress = 1,
  // The length after the last "/" is not a plain decimal number in range.
  kBadPrefixLength,
};
const std::error_category& ParseCategory();
std::error_code make_error_code(ParseErrc e);

// One IPv4 (4 bytes) or IPv6 (16 bytes) address in network byte order. An
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) is an IPv6 address. A
// default-constructed Addr is neither (Size() == 0).
class Addr {
 public:
  Addr() = default;
  static Addr From4(const std::array<uint8_t, 4>& bytes);
  static Addr From16(const std::array<uint8_t, 16>& bytes);

  bool Is4() const { return size_ == 4; }
  bool Is6() const { return size_ == 16; }
  // ::ffff:0:0/96
  bool Is4In6() const;
  // 4, 16, or 0 for the empty Addr.
  size_t Size() const { return size_; }
  // The Size() address bytes, most significant first.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), size_}; }
  // 32 or 128 (0 for the empty Addr).
  int BitLen() const { return size_ * 8; }

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t size_ = 0;
};

// An address with an optional prefix length. The address keeps every bit as
// written: "10.1.2.3/8" holds 10.1.2.3, not 10.0.0.0.
struct AddrOrPrefix {
  Addr addr;
  // Present only when the text was "address/length"; 0..addr.BitLen().
  std::optional<uint8_t> prefixLen;

  friend bool operator==(const AddrOrPrefix&, const AddrOrPrefix&) = default;
};

// Parses `text` as one address. When `zone` is given it receives the IPv6
// zone (a view into `text`), or an empty view when there is none.
Result<Addr> ParseAddr(std::string_view text, std::string_view* zone = nullptr);

// Parses `text` first as one address (a zone may then hold anything, "/"
// included: "fe80::1%eth0/64" is fe80::1 without a length). Otherwise splits
// it at its last "/": the part before must be an address, the part after a
// decimal number without sign and without a leading zero (unless it is "0"),
// at most 32 for IPv4 and 128 for IPv6 (IPv4-mapped included). The address
// part never carries a zone: a zone would have taken the "/" and the length
// into itself, and the whole text would have parsed as one address.
Result<AddrOrPrefix> ParseAddrOrPrefix(std::string_view text);

// Canonical text: dotted decimal for IPv4; RFC 5952 for IPv6 (lower case,
// the longest run of two or more zero groups, the first of equals, as "::"),
// with IPv4-mapped addresses as "::ffff:a.b.c.d". The empty Addr prints as
// "invalid IP". Every text printed for a non-empty Addr parses back to it.
std::string Format(const Addr& addr);
// Format(addr), then "/length" when a length is present.
std::string Format(const AddrOrPrefix& value);

}  // namespace moatline::netaddr

template <>
struct std::is_error_code_enum<moatline::netaddr::ParseErrc> : std::true_type {};
