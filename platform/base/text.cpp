/*
 * Builds short texts: errno descriptions, quoted strings, durations and printf output. Quote walks
 * its input one UTF-8 sequence at a time through decodeRune and asks printableRune whether to copy
 * or escape the result. FormatDuration gets its decimals from appendFraction, and Sprintf hands
 * its arguments to Vsprintf.
 */
#include "platform/base/text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace moatline {

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(err);
  std::string text(desc);
  size_t end = text.find(' ');
  if (end == std::string::npos) end = text.size();
  // A single-letter first word doesn't count as all capitals. The loop only looks for lower-case
  // letters: "RFS" has none and keeps its form, while "Permission" fails at its second letter and
  // becomes "permission".
  bool allCapitals = end > 1;
  for (size_t i = 0; i < end && allCapitals; ++i) {
    if (std::islower(static_cast<unsigned char>(text[i]))) allCapitals = false;
  }
  if (!allCapitals) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  // i must be below s.size(), as this byte is read without a check. When 0 is returned, r may be
  // unset or hold a partial value.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // min refuses overlong forms: the bytes C0 80 decode to 0, below the 0x80 a two-byte sequence
  // must reach. Surrogates and values past 0x10FFFF are not valid UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Works from fixed ranges, independent of the locale. The refused ranges include line separators
// and direction controls from 0x2028, invisible format characters from 0x2060 and the byte order
// mark.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;              // soft hyphen
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // Only one byte is consumed here, so decoding resumes at the very next one: byte E2 followed
    // by "A" prints as \xe2 and then a plain A.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (printableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out.push_back(hex[(r >> 4) & 15]);
            out.push_back(hex[r & 15]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 15]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 15]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

// Appends v / 10^prec with trailing zeros of the fraction dropped.
void appendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // Puts back the leading zeros the integer form loses: 1050 with prec 3 leaves frac 50, padded to
  // "050", then trimmed to give "1.05".
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Adding 1 before negating avoids overflow for the smallest int64_t, which has no positive
  // counterpart.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      appendFraction(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60;
  std::string rest;
  // Taking the remainder of a whole minute keeps seconds and fraction together: 3723.5 s leaves
  // 3.5 s, beside h = 1 and m = 2.
  appendFraction(rest, u % 60000000000ULL, 9);
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes still print after hours, so 3600 s becomes "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += rest + "s";
  return out;
}

std::string Vsprintf(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up the list it is given, so the first pass takes a copy and leaves args for the
  // second.
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // The extra byte is for the terminating NUL, which resize drops again. A result of exactly 256
  // characters comes here too, since small has room for 255 and the NUL.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = Vsprintf(format, args);
  va_end(args);
  return out;
}

}  // namespace moatline
