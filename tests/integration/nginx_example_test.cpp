// The nginx example as shipped, run by the real nginx inside a network
// namespace of the test's own. Nothing listens on the daemon's port, so a
// block request that passes the relay's limit gets 502 and one that the
// limit stops gets 429.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace moatline::testsupport {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void replace(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

class NginxExampleTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.Created()) << ns_.SetupError();
    char dir[] = "/tmp/moatline-nginx-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ::chmod(dir, 0755);
    // The example with its site root and block log moved here; the rest as
    // shipped.
    std::string example = readFile(NGINX_EXAMPLE);
    replace(example, "root /var/www/html;", "root " + dir_ + ";");
    replace(example, "access_log /var/log/nginx/moatline-block.log;",
            "access_log " + dir_ + "/block.log;");
    std::ofstream(dir_ + "/moatline.conf") << example;
    std::ofstream(dir_ + "/nginx.conf")
        << "worker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_
        << "/proxy;\n  include " << dir_ << "/moatline.conf;\n}\n";
    std::vector<std::string> argv = ns_.ExecPrefix();
    for (const char* a : {"nginx", "-c", "", "-g", "daemon off;"}) argv.push_back(a);
    argv[argv.size() - 3] = dir_ + "/nginx.conf";
    nginx_ = Process::Start(argv);
    ASSERT_NE(nginx_, nullptr);
    for (int i = 0; i < 200 && relay("192.0.2.250").empty(); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_FALSE(relay("192.0.2.250").empty()) << nginx_->Output() << readFile(dir_ + "/error.log");
  }

  void TearDown() override {
    // A fast shutdown ends the workers with the master; a SIGKILL would
    // leave them running.
    if (nginx_) {
      nginx_->Signal(SIGTERM);
      (void)nginx_->Wait(10s);
    }
    nginx_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A block request for `address` to the relay, as @block sends it; the
  // status ("502": let through to the daemon, "429": held back by the
  // limit), or "" when nothing answered.
  std::string relay(const std::string& address) {
    auto r = ns_.Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                      "-X", "POST", "-H", "X-Real-IP: " + address, "http://127.0.0.1:1622/block"});
    return r.output == "000" ? "" : r.output;
  }

  NetworkNamespace ns_;
  std::string dir_;
  std::unique_ptr<Process> nginx_;
};

TEST_F(NginxExampleTest, BlockRelayLimitsIPv6ClientsByTheirSlash64AndIPv4ByAddress) {
  struct Step {
    const char* address;
    const char* status;
  } steps[] = {
      {"2001:db8:1::1", "502"},
      // Other addresses of the same /64 share its one request a minute.
      {"2001:db8:1::2", "429"},
      {"2001:db8:1:0:ffff:ffff:ffff:ffff", "429"},
      {"2001:db8:2::1", "502"},
      // A line feed byte (0a) inside the /64 changes nothing.
      {"2001:db8:a0a:a0a::1", "502"},
      {"2001:db8:a0a:a0a::2", "429"},
      // IPv4 clients keep a limit each.
      {"192.0.2.1", "502"},
      {"192.0.2.2", "502"},
      {"192.0.2.1", "429"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.address);
    EXPECT_EQ(relay(s.address), s.status);
  }
}

}  // namespace
}  // namespace moatline::testsupport
