// Feeds arbitrary text to the address and prefix parser and checks what must
// hold for every input: no crash; a parsed value printed canonically parses
// back to itself; glibc's inet_pton, which knows the same strict forms, agrees
// on plain addresses.

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/netaddr/netaddr.h"

using moatline::Result;
using namespace moatline::netaddr;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string_view zone;
  Result<Addr> addr = ParseAddr(text, &zone);
  Result<AddrOrPrefix> entry = ParseAddrOrPrefix(text);

  if (addr.ok()) {
    check(addr->Is4() || addr->Is6());
    check(addr->Is4() == (text.find(':') == std::string::npos));
    check(zone.empty() || addr->Is6());
    std::string canonical = Format(*addr);
    Result<Addr> back = ParseAddr(canonical);
    check(back.ok() && *back == *addr);
    check(Format(*back) == canonical);
    // A whole address wins over address/length.
    check(entry.ok() && !entry->prefixLen && entry->addr == *addr);
  }

  if (entry.ok()) {
    check(!entry->prefixLen || *entry->prefixLen <= entry->addr.BitLen());
    if (entry->prefixLen) {
      size_t slash = text.rfind('/');
      check(slash != std::string::npos);
      Result<Addr> part = ParseAddr(std::string_view(text).substr(0, slash));
      check(part.ok() && *part == entry->addr);
    }
    Result<AddrOrPrefix> back = ParseAddrOrPrefix(Format(*entry));
    check(back.ok() && *back == *entry);
  }

  if (text.find_first_of(std::string_view("%/\0", 3)) == std::string::npos) {
    bool v6 = text.find(':') != std::string::npos;
    uint8_t want[16];
    bool ok = inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), want) == 1;
    check(addr.ok() == ok);
    if (ok) check(std::memcmp(addr->Bytes().data(), want, addr->Size()) == 0);
  }
  return 0;
}
