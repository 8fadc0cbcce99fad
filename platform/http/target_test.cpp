/*
 * Exercises the parser, path cleaner and escapers with inputs and exact expected outputs. Each
 * parser row runs against a fresh Target, and a refused row is checked for its verdict alone. The
 * table loops label failures with the row's name or input. A separate test checks addresses rather
 * than text, since equal contents would not show where the query view points.
 */
#include "platform/http/target.h"

#include <gtest/gtest.h>

namespace moatline::http {
namespace {

// The last three fields have defaults so that a refused row can stop after `ok`. target is an
// owning string held by the table, which keeps the rawQuery view valid while a row is compared.
struct TargetCase {
  std::string name;
  std::string target;
  bool connect;
  bool ok;
  std::string path = "";
  std::string host = "";
  std::string query = "";
};

TEST(ParseTarget, AcceptsAndRefusesAsAGoServerDoes) {
  const TargetCase cases[] = {
      {"root", "/", false, true, "/", "", ""},
      {"path and query", "/a/b?x=1&y", false, true, "/a/b", "", "x=1&y"},
      {"empty query", "/a?", false, true, "/a", "", ""},
      {"query with question marks", "/a?b?c", false, true, "/a", "", "b?c"},
      {"asterisk", "*", false, true, "*", "", ""},
      {"empty", "", false, false},
      {"rootless", "a", false, false},
      {"control byte", "/a\x01", false, false},
      {"delete byte", "/a\x7f", false, false},
      {"control byte in query", "/a?\x1f", false, false},
      {"bad escape", "/%zz", false, false},
      {"short escape", "/%4", false, false},
      {"escape at end", "/a%", false, false},
      {"valid escape kept", "/%41%2Fb", false, true, "/%41%2Fb", "", ""},
      {"dots kept", "/a/../b/./c", false, true, "/a/../b/./c", "", ""},
      {"sub-delimiters kept", "/a!$&'()*+,;=:@[]b", false, true, "/a!$&'()*+,;=:@[]b", "", ""},
      {"non-ASCII escaped", "/\xc3\xa9", false, true, "/%C3%A9", "", ""},
      {"quote escaped", "/a\"b", false, true, "/a%22b", "", ""},
      {"hash escaped", "/a#b", false, true, "/a%23b", "", ""},
      {"braces and bar escaped", "/a|b{}", false, true, "/a%7Cb%7B%7D", "", ""},
      {"re-escaping decodes first", "/%41\"", false, true, "/A%22", "", ""},
      {"absolute", "http://example.com/a//b?q", false, true, "/a//b", "example.com", "q"},
      {"absolute without path", "http://example.com", false, true, "", "example.com", ""},
      {"absolute with user and port", "HTTP://user:pw@h:80/x", false, true, "/x", "h:80", ""},
      {"bad port", "http://h:8x/", false, false},
      {"bracketed IPv6", "http://[::1]:80/x", false, true, "/x", "[::1]:80", ""},
      {"unclosed bracket", "http://[::1/x", false, false},
      {"bad escape in host", "http://h%zz/", false, false},
      {"ASCII escape in host", "http://h%41/", false, false},
      {"blank in host", "http://a b/", false, false},
      {"at sign after the authority", "http://a/b@h/", false, true, "/b@h/", "a", ""},
      {"bad byte in userinfo", "http://a^b@h/", false, false},
      {"opaque", "mailto:x", false, true, "", "", ""},
      {"missing scheme", ":x", false, false},
      {"double slash without scheme", "//a/b", false, true, "//a/b", "", ""},
      {"digit before scheme", "1http://x/", false, false},
      {"connect authority", "example.com:443", true, true, "", "example.com:443", ""},
      {"connect authority with query", "example.com:443?x", true, true, "", "example.com:443", "x"},
      {"connect IPv6", "[::1]:443", true, true, "", "[::1]:443", ""},
      {"connect bad port", "h:xx", true, false},
      {"connect with user", "u@h:1", true, true, "", "h:1", ""},
      {"connect with path", "h:1/p", true, true, "/p", "h:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    // A wrong verdict ends the whole test here, since the fields below would mean nothing; later
    // rows then do not run.
    ASSERT_EQ(ParseTarget(c.target, c.connect, &t), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t.escapedPath, c.path);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.rawQuery, c.query);
  }
}

TEST(ParseTarget, QueryPointsIntoTheTarget) {
  std::string target = "/p?a=b";
  Target t;
  ASSERT_TRUE(ParseTarget(target, false, &t));
  // In "/p?a=b" the query starts at index 3, after "/", "p" and "?".
  EXPECT_EQ(t.rawQuery.data(), target.data() + 3);
  std::string authority = "h:1?z";
  ASSERT_TRUE(ParseTarget(authority, true, &t));
  EXPECT_EQ(t.rawQuery.data(), authority.data() + 4);
}

TEST(CleanPath, CleansLexicallyKeepingATrailingSlash) {
  // In the last row "." is dropped, the first ".." removes "c", the second removes "b", and "d"
  // follows "/a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/", "/a/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a"},
      {"/./", "/"},
      {"/.a/..b/", "/.a/..b/"},
      {"/%2e%2e/x", "/%2e%2e/x"},
      {"/a///", "/a/"},
      {"a/../../b/", "/b/"},
      {"/abc/def/../../g", "/g"},
      {"/a/b/c/./../../d", "/a/d"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // Unlike the ASSERT in the parser table, a mismatch here lets the remaining rows run.
    EXPECT_EQ(CleanPath(in), want);
  }
}

TEST(Escapes, HexEscapeNonASCIIUsesLowerCaseDigits) {
  // A hex escape in a literal takes in all hex digits that follow, so the "?" after \xa9 is what
  // ends it.
  EXPECT_EQ(HexEscapeNonASCII("/\xc3\xa9?x=\xff"), "/%c3%a9?x=%ff");
  EXPECT_EQ(HexEscapeNonASCII("/plain?<>"), "/plain?<>");
}

TEST(Escapes, HtmlEscapeReplacesTheFiveSpecialCharacters) {
  // The input holds all five characters, and the "&" inside the inserted references must not be
  // escaped again.
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
}

}  // namespace
}  // namespace moatline::http
