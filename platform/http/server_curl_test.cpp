// The server as curl sees it: everyday requests from a real HTTP client.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/http/test_server.h"

namespace moatline::http {
namespace {

using testing::NormalizeDate;
using testing::TestServer;

// Runs curl (bounded by `timeout`) and returns what it printed.
std::string Curl(const std::string& args) {
  std::string cmd = "timeout 20 curl -sS " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out += "[exit " + std::to_string(status) + "]";
  return out;
}

class CurlTest : public ::testing::Test {
 protected:
  std::string url(const std::string& path = "/") {
    return "'http://127.0.0.1:" + std::to_string(server_.port()) + path + "'";
  }
  std::string file(size_t size) {
    std::string path = ::testing::TempDir() + "curl-body-" + std::to_string(size);
    std::ofstream(path) << std::string(size, 'b');
    return "@" + path;
  }

  TestServer server_;
};

const std::string kHandled =
    "HTTP/1.1 444 status code 444\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n";

TEST_F(CurlTest, GetIsHandledWithTheRealIP) {
  EXPECT_EQ(NormalizeDate(Curl("-i -H 'X-Real-IP: 203.0.113.7' " + url())), kHandled);
  auto seen = server_.handler.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].realIp, "203.0.113.7");
}

TEST_F(CurlTest, HeadGetsNoContentLength) {
  EXPECT_EQ(NormalizeDate(Curl("-I " + url("/h"))),
            "HTTP/1.1 444 status code 444\r\nDate: {date}\r\n\r\n");
  EXPECT_EQ(server_.handler.seen().at(0).method, "HEAD");
}

TEST_F(CurlTest, Http10GetsAnHttp10Answer) {
  EXPECT_EQ(NormalizeDate(Curl("-i -0 " + url())),
            "HTTP/1.0 444 status code 444\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(CurlTest, PostWithABodyIsHandled) {
  EXPECT_EQ(NormalizeDate(Curl("-i --data-binary " + file(100) + " " + url("/p"))), kHandled);
  EXPECT_EQ(server_.handler.paths(), std::vector<std::string>{"/p"});
}

TEST_F(CurlTest, ReusesTheConnection) {
  EXPECT_EQ(Curl("-o /dev/null -o /dev/null -w '%{num_connects} ' " + url("/a") + " " + url("/b")),
            "1 0 ");
  EXPECT_EQ(server_.handler.paths(), (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(CurlTest, ReusesAnHttp10KeepAliveConnection) {
  EXPECT_EQ(Curl("-0 -H 'Connection: keep-alive' -o /dev/null -o /dev/null -w '%{num_connects} ' " +
                 url("/a") + " " + url("/b")),
            "1 0 ");
}

TEST_F(CurlTest, UncleanPathIsRedirected) {
  const std::string body = "<a href=\"/a/c?x=1\">Moved Permanently</a>.\n\n";
  EXPECT_EQ(NormalizeDate(Curl("-i --path-as-is " + url("//a/./b/../c?x=1"))),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /a/c?x=1\r\nDate: {date}\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(server_.handler.seen().empty());
}

TEST_F(CurlTest, OptionsAsteriskIsAnsweredByTheServer) {
  EXPECT_EQ(NormalizeDate(Curl("-i -X OPTIONS --request-target '*' " + url())),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: {date}\r\n\r\n");
  EXPECT_TRUE(server_.handler.seen().empty());
}

TEST_F(CurlTest, ExpectContinueGetsNoInterimAnswer) {
  EXPECT_EQ(
      NormalizeDate(Curl("-i -H 'Expect: 100-continue' --data-binary " + file(2000) + " " + url())),
      "HTTP/1.1 444 status code 444\r\nDate: {date}\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n");
}

TEST_F(CurlTest, MissingHostIsRefused) {
  EXPECT_EQ(Curl("-i -H 'Host:' " + url()),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request: missing required Host header");
  EXPECT_TRUE(server_.handler.seen().empty());
}

}  // namespace
}  // namespace moatline::http
