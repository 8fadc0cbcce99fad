#pragma once

// Known-good add requests, byte for byte on a little-endian host, shared by
// the builder's tests and the socket's tests (which read them back from the
// kernel's error answers). Test-only.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace moatline::netlink::testdata {

struct GoldenRequest {
  uint32_t seq;
  const char* set;
  const char* entry;
  size_t size;
  const char* hex;  // bytes as lower-case hex pairs separated by blanks
};

// Sequence numbers 1..4 in order, so a fresh counter produces exactly these.
inline constexpr GoldenRequest kGoldenRequests[] = {
    // IPv4 address: no CIDR attribute.
    {1, "blackhole4", "203.0.113.7", 68,
     "44 00 00 00 09 06 01 00 01 00 00 00 00 00 00 00 "
     "02 00 00 00 "
     "05 00 01 00 06 00 00 00 "
     "0f 00 02 00 62 6c 61 63 6b 68 6f 6c 65 34 00 00 "
     "18 00 07 80 0c 00 01 80 08 00 01 40 cb 00 71 07 08 00 09 40 00 00 00 00"},
    // IPv4 address with a prefix length.
    {2, "blackhole4", "10.0.0.0/8", 76,
     "4c 00 00 00 09 06 01 00 02 00 00 00 00 00 00 00 "
     "02 00 00 00 "
     "05 00 01 00 06 00 00 00 "
     "0f 00 02 00 62 6c 61 63 6b 68 6f 6c 65 34 00 00 "
     "20 00 07 80 0c 00 01 80 08 00 01 40 0a 00 00 00 05 00 03 00 08 00 00 00 "
     "08 00 09 40 00 00 00 00"},
    // IPv6 address (a zone swallows the "/64"): no CIDR attribute.
    {3, "blackhole6", "fe80::1%eth0/64", 80,
     "50 00 00 00 09 06 01 00 03 00 00 00 00 00 00 00 "
     "02 00 00 00 "
     "05 00 01 00 06 00 00 00 "
     "0f 00 02 00 62 6c 61 63 6b 68 6f 6c 65 36 00 00 "
     "24 00 07 80 18 00 01 80 14 00 02 40 "
     "fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01 "
     "08 00 09 40 00 00 00 00"},
    // IPv6 network: every address bit kept, CIDR 64.
    {4, "blackhole6", "2001:db8::1/64", 88,
     "58 00 00 00 09 06 01 00 04 00 00 00 00 00 00 00 "
     "02 00 00 00 "
     "05 00 01 00 06 00 00 00 "
     "0f 00 02 00 62 6c 61 63 6b 68 6f 6c 65 36 00 00 "
     "2c 00 07 80 18 00 01 80 14 00 02 40 "
     "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 "
     "05 00 03 00 40 00 00 00 "
     "08 00 09 40 00 00 00 00"},
};

inline std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", b);
    out += buf;
  }
  return out;
}

}  // namespace moatline::netlink::testdata
