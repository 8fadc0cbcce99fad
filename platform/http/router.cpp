/*
 * Sends a request to the handler with the longest matching pattern, or answers it here with a
 * redirect, 400 or 404.
 */
#include "platform/http/router.h"

#include <stdexcept>

#include "platform/http/target.h"

namespace moatline::http {

// All checks precede the insertion, so a refused call leaves the table unchanged.
void Router::Handle(std::string pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty() || pattern[0] != '/') {
    throw std::invalid_argument("http: invalid pattern " + pattern);
  }
  if (handler == nullptr) throw std::invalid_argument("http: nil handler");
  if (patterns_.count(pattern) != 0) {
    throw std::invalid_argument("http: multiple registrations for " + pattern);
  }
  patterns_.emplace(std::move(pattern), std::move(handler));
}

// With "/" and "/a/" registered, "/a/b" goes to "/a/" (3 bytes against 1). Two hits of equal
// length would be the same key, so iteration order doesn't matter.
Handler* Router::match(std::string_view path, bool* redirectToSlash) const {
  Handler* best = nullptr;
  size_t bestLen = 0;
  bool exact = false;
  for (const auto& [pattern, handler] : patterns_) {
    bool subtree = pattern.back() == '/';
    bool hit = subtree ? path.substr(0, pattern.size()) == pattern : path == pattern;
    if (hit && (best == nullptr || pattern.size() > bestLen)) {
      best = handler.get();
      bestLen = pattern.size();
      exact = path.size() == pattern.size();
    }
  }
  *redirectToSlash = false;
  // "/a" is redirected when only "/a/" is registered, even if "/" matched.
  if (!exact && (path.empty() || path.back() != '/')) {
    std::string slashed = std::string(path) + "/";
    *redirectToSlash = patterns_.count(slashed) != 0;
  }
  return best;
}

asio::awaitable<void> Router::ServeHTTP(const Request& req, ResponseWriter& w) {
  if (req.Target() == "*") {
    if (req.ProtoAtLeast(1, 1)) w.SetHeader("Connection", "close");
    w.WriteHeader(400);
    co_return;
  }
  std::string_view escaped = req.Path();
  std::string cleaned;
  std::string_view path = escaped;
  if (req.Method() != "CONNECT") {
    cleaned = CleanPath(escaped);
    path = cleaned;
  }
  bool toSlash = false;
  Handler* h = match(path, &toSlash);
  // Tested before the cleaned path, so "/x/../a" reaches "/a/" in one redirect.
  if (toSlash) {
    Redirect(req, w, std::string(path) + "/", req.RawQuery(), 301);
    co_return;
  }
  if (path != escaped) {
    Redirect(req, w, path, req.RawQuery(), 301);
    co_return;
  }
  if (h == nullptr) {
    ErrorAnswer(w, "404 page not found", 404);
    co_return;
  }
  co_await h->ServeHTTP(req, w);
}

Router& DefaultRouter() {
  // Never deleted, so it stays usable while other static objects are destroyed.
  static auto* router = new Router();
  return *router;
}

}  // namespace moatline::http
