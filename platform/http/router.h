#pragma once

// The request router: maps path patterns to handlers and applies the routing
// rules that come before any handler.
//
// Rules, in order:
//  - target "*" (other than OPTIONS, which the server answers itself):
//    status 400, empty body, and for HTTP/1.1 "Connection: close";
//  - CONNECT: the path is taken as sent (an authority target has the empty
//    path); when it has no handler of its own but the path with "/" added
//    is a pattern, 301 to that path ("/" for host:port);
//  - any other method: the escaped path is cleaned (CleanPath); when
//    "<clean path>/" is a pattern and "<clean path>" is not, 301 there;
//    otherwise, when cleaning changed the path, 301 to the cleaned path with
//    the query;
//  - the handler of the longest matching pattern, whatever the method and
//    host; none matches: 404 "404 page not found".
// Redirects are written by Redirect (response.h).
//
// Patterns: a path ending in "/" matches every path below it ("/" matches
// all), any other only itself. Fill the router before serving; afterwards
// it is only read, and ServeHTTP may run on many connections at once.

#include <map>
#include <memory>
#include <string>

#include "platform/http/handler.h"

namespace moatline::http {

class Router : public Handler {
 public:
  // Registers `handler` for `pattern`. Throws std::invalid_argument for a
  // pattern not beginning with "/", one already registered, or a null
  // handler.
  void Handle(std::string pattern, std::shared_ptr<Handler> handler);

  asio::awaitable<void> ServeHTTP(const Request& req, ResponseWriter& w) override;

 private:
  // The handler for `path` (null when none), and whether `path` + "/" should
  // be redirected to instead.
  Handler* match(std::string_view path, bool* redirectToSlash) const;

  std::map<std::string, std::shared_ptr<Handler>, std::less<>> patterns_;
};

// The process-wide router, filled once at start-up before serving.
Router& DefaultRouter();

}  // namespace moatline::http
