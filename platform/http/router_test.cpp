#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace moatline::http {
namespace {

// Answers 444 and notes which pattern served which path.
class Named : public Handler {
 public:
  Named(std::string name, std::vector<std::string>* seen) : name_(std::move(name)), seen_(seen) {}
  asio::awaitable<void> ServeHTTP(const Request& req, ResponseWriter& w) override {
    seen_->push_back(name_ + " " + std::string(req.Path()));
    w.WriteHeader(444);
    co_return;
  }

 private:
  std::string name_;
  std::vector<std::string>* seen_;
};

asio::awaitable<void> Call(Handler& h, const Request& req, ResponseWriter& w, bool& done) {
  co_await h.ServeHTTP(req, w);
  done = true;
}

struct Served {
  int status;
  std::string location;
  std::string connection;
  std::string body;
};

Served Route(Router& router, const std::string& raw) {
  RequestReader reader;
  reader.Reset();
  reader.Feed(raw);
  EXPECT_EQ(reader.state(), RequestReader::State::kDone) << raw;
  ResponseWriter w;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, Call(router, reader.request(), w, done), asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
  return {w.Status(), std::string(w.GetHeader("Location")), std::string(w.GetHeader("Connection")),
          w.Body()};
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.Handle("/", std::make_shared<Named>("root", &seen_)); }
  Router root_;
  std::vector<std::string> seen_;
};

TEST_F(RouterTest, AppliesTheRoutingRules) {
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string location;
    std::string connection;
    std::string seen;  // "" when no handler ran
  };
  const Case cases[] = {
      {"clean path", "GET /a/b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 444, "", "", "root /a/b"},
      {"any method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 444, "", "", "root /pot"},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 444, "", "", "root /"},
      {"doubled slash", "GET //a HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/a", "", ""},
      {"dot segments with query", "GET /a/./b/../c?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 301,
       "/a/c?x=1", "", ""},
      {"dot-dot above the root", "GET /../../a/ HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/a/", "", ""},
      {"absolute target without path", "GET http://h HTTP/1.1\r\nHost: x\r\n\r\n", 301, "/", "",
       ""},
      {"escaped path cleaned as escaped", "GET /%C3%A9//x HTTP/1.1\r\nHost: x\r\n\r\n", 301,
       "/%C3%A9/x", "", ""},
      {"escaped dots are not dots", "GET /%2e%2e/x HTTP/1.1\r\nHost: x\r\n\r\n", 444, "", "",
       "root /%2e%2e/x"},
      {"asterisk", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", "close", ""},
      {"asterisk on HTTP/1.0", "GET * HTTP/1.0\r\n\r\n", 400, "", "", ""},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", 400, "", "close", ""},
      {"CONNECT authority", "CONNECT h:443 HTTP/1.1\r\n\r\n", 301, "/", "", ""},
      {"CONNECT authority with query", "CONNECT h:443?q HTTP/1.1\r\n\r\n", 301, "/?q", "", ""},
      {"CONNECT path kept", "CONNECT /a//b HTTP/1.1\r\nHost: x\r\n\r\n", 444, "", "", "root /a//b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    Served s = Route(root_, c.raw);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.location, c.location);
    EXPECT_EQ(s.connection, c.connection);
    EXPECT_EQ(seen_.empty() ? "" : seen_.front(), c.seen);
  }
}

TEST_F(RouterTest, RedirectBodyLinksTheCleanPath) {
  Served s = Route(root_, "GET /a//b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(s.body, "<a href=\"/a/b?q=1\">Moved Permanently</a>.\n\n");
}

TEST(Router, PrefersTheLongestPatternAndRedirectsToASubtree) {
  std::vector<std::string> seen;
  Router r;
  r.Handle("/", std::make_shared<Named>("root", &seen));
  r.Handle("/api/", std::make_shared<Named>("api", &seen));
  r.Handle("/exact", std::make_shared<Named>("exact", &seen));
  Route(r, "GET /api/x HTTP/1.1\r\nHost: x\r\n\r\n");
  Route(r, "GET /exact HTTP/1.1\r\nHost: x\r\n\r\n");
  Route(r, "GET /exact/more HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"api /api/x", "exact /exact", "root /exact/more"}));
  Served s = Route(r, "GET /api?k=v HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(s.status, 301);
  EXPECT_EQ(s.location, "/api/?k=v");
}

TEST(Router, AnswersNotFoundWithoutAMatchingPattern) {
  std::vector<std::string> seen;
  Router r;
  r.Handle("/only", std::make_shared<Named>("only", &seen));
  Served s = Route(r, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, "404 page not found\n");
  EXPECT_TRUE(seen.empty());
  // Without a "/" pattern, CONNECT to an authority has nowhere to go.
  EXPECT_EQ(Route(r, "CONNECT h:1 HTTP/1.1\r\n\r\n").status, 404);
}

TEST(Router, RefusesBadRegistrations) {
  Router r;
  auto h = std::make_shared<Named>("h", nullptr);
  EXPECT_THROW(r.Handle("", h), std::invalid_argument);
  EXPECT_THROW(r.Handle("x", h), std::invalid_argument);
  EXPECT_THROW(r.Handle("/", nullptr), std::invalid_argument);
  r.Handle("/", h);
  EXPECT_THROW(r.Handle("/", h), std::invalid_argument);
}

TEST(Router, ServesAHandlerFunc) {
  Router r;
  std::string seen;
  r.Handle("/", std::make_shared<HandlerFunc>(
                    [&seen](const Request& req, ResponseWriter& w) -> asio::awaitable<void> {
                      seen = std::string(req.Header("X-Real-IP"));
                      w.WriteHeader(444);
                      co_return;
                    }));
  EXPECT_EQ(Route(r, "GET / HTTP/1.1\r\nHost: x\r\nX-Real-IP: 192.0.2.1\r\n\r\n").status, 444);
  EXPECT_EQ(seen, "192.0.2.1");
}

TEST(Router, DefaultRouterIsOneProcessWideInstance) {
  EXPECT_EQ(&DefaultRouter(), &DefaultRouter());
}

}  // namespace
}  // namespace moatline::http
