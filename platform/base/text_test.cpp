/*
 * Pins the exact output of the errno, quoting and duration helpers with tables of inputs and
 * expected texts. The errno rows depend on the wording of the system's C library.
 */
#include "platform/base/text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace moatline {
namespace {

// Error 0 has a description of its own, while 41, 58 and 9999 have none and fall back to the
// number. Only the first letter is lowered, so "remote I/O error" keeps its inner capitals.
TEST(ErrnoText, SystemDescriptionsInLowerCase) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {EAFNOSUPPORT, "address family not supported by protocol"},
      {EPROTONOSUPPORT, "protocol not supported"},
      {EINVAL, "invalid argument"},
      {EMFILE, "too many open files"},
      {ENFILE, "too many open files in system"},
      {ENOBUFS, "no buffer space available"},
      {ENOMEM, "cannot allocate memory"},
      {EADDRINUSE, "address already in use"},
      {EREMOTEIO, "remote I/O error"},
      // An all-capital first word stays as it is.
      {EBADFD, "file descriptor in bad state"},
      {ENOTNAM, "not a XENIX named type file"},
      {EREMCHG, "remote address changed"},
      {0, "success"},
      {41, "errno 41"},
      {58, "errno 58"},
      {9999, "errno 9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoText(c.err), c.text);
  }
}

TEST(ErrnoText, KeepsAllCapitalFirstWord) {
  // glibc: "RFS specific error".
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

TEST(Quote, EscapesLikeTheConventionsSay) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {" 3", "\" 3\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\0\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(FormatDuration, CompactForm) {
  using namespace std::chrono;
  // The rows sit around the unit changes: 999ns stays whole, 1500ns moves to microseconds, and 60s
  // keeps its zero seconds after the minute.
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {5ms, "5ms"},        {1500us, "1.5ms"},     {1s, "1s"},
      {60s, "1m0s"},        {90s, "1m30s"},      {3723500ms, "1h2m3.5s"}, {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"}, {100ms, "100ms"}, {-5ms, "-5ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

}  // namespace
}  // namespace moatline
