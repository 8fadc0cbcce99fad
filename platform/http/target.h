#pragma once

// Request targets: parsing the target of a request line, the escaped form of
// its path, path cleaning and the escapes used in redirect answers.
//
// The rules are those of the Go standard library's net/url and net/http
// (ParseRequestURI, URL.EscapedPath, cleanPath, hexEscapeNonASCII,
// htmlEscape), so that the server accepts, refuses and redirects exactly the
// targets a Go server does. Pure functions, standard library only,
// thread-safe.

#include <string>
#include <string_view>

namespace moatline::http {

// A request target taken apart.
struct Target {
  // Host of an absolute target ("http://host/...") or of a CONNECT
  // authority, unescaped; empty otherwise.
  std::string host;
  // The path in escaped form: the path as sent when it is validly escaped,
  // otherwise the decoded path escaped again. "*" for the target "*"; empty
  // for an authority, an absolute target without a path or an opaque one
  // ("mailto:x").
  std::string escapedPath;
  // The raw query after the first "?", without the "?" ("" when none).
  std::string_view rawQuery;
};

// Parses a request-target. `connectAuthority` is set for a CONNECT request
// whose target does not begin with "/": the target is then host[:port]
// (parsed as if it followed "http://"). Returns false for a target that a
// request must not carry: empty, holding a control byte, neither "*" nor
// beginning with "/" nor with a scheme, a bad percent escape, a bad host or
// port. `rawQuery` points into `target`.
bool ParseTarget(std::string_view target, bool connectAuthority, Target* out);

// The cleaned form of an escaped path: "" becomes "/", a leading "/" is
// added when missing, runs of "/" become one, "." segments are dropped and
// each ".." segment is dropped with the segment before it (never above the
// root); a trailing "/" stays.
std::string CleanPath(std::string_view path);

// Every byte >= 0x80 as "%" and two lower-case hex digits.
std::string HexEscapeNonASCII(std::string_view s);

// & < > " ' as HTML character references.
std::string HtmlEscape(std::string_view s);

}  // namespace moatline::http
