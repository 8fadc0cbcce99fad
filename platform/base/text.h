#pragma once

// Small text helpers shared by every layer: system error texts, quoting and
// the compact duration form used in log lines. Pure and thread-safe.

#include <chrono>
#include <cstdarg>
#include <string>
#include <string_view>

namespace moatline {

// The system's description of errno value `err` with its first letter in
// lower case ("permission denied"). A description whose first word is all
// capitals keeps it ("RFS specific error"); a number without a description
// prints as "errno N".
std::string ErrnoText(int err);

// `s` in double quotes with backslash escapes for quotes, backslashes and
// unprintable characters (\n, \t, \x00, \u0085 ...); invalid UTF-8 bytes
// print as \xNN. Printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// A duration in the compact form of log lines: "0s", "1.5µs", "5ms", "1s",
// "1m0s", "1h2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Vsprintf(const char* format, va_list args);

}  // namespace moatline
