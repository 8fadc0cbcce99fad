#pragma once

// Network namespaces for tests that touch kernel IP sets or run the daemon.
//
// A NetworkNamespace is a fresh namespace "fwt-<pid>-<n>" with loopback up,
// created by `ip netns add` and deleted by `ip netns del` when the object is
// destroyed. Commands run inside it through `ip netns exec`; in-process
// sockets are made on a helper thread that joined it with setns(), because a
// socket belongs to the namespace of the thread that created it and keeps
// it afterwards. Needs root. Not thread-safe; one owner.
//
//   NetworkNamespace ns;
//   ASSERT_TRUE(ns.Created()) << ns.SetupError();
//   ASSERT_EQ(ns.Run({"ipset", "create", "s", "hash:net"}).status, 0);
//   ns.RunInside([&] { socket = Open(); });

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace moatline::testsupport {

struct CommandResult {
  // The exit status (0..255), 128 + signal number when a signal ended it, or
  // -1 when it could not be started or was killed for running too long.
  int status = -1;
  // Standard output and standard error, interleaved as written.
  std::string output;
};

// Runs argv[0] (looked up in PATH) with `input` on its standard input,
// waits at most `timeout` (then kills it and its process group) and returns
// its status and output. The child starts with default signal dispositions,
// an empty signal mask and its own process group.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

class NetworkNamespace {
 public:
  NetworkNamespace();
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // False when the namespace could not be made; SetupError() says why.
  bool Created() const { return created_; }
  const std::string& SetupError() const { return setupError_; }

  // "fwt-<pid>-<n>".
  const std::string& Name() const { return name_; }
  // "/run/netns/<name>", for setns() or for tools that take a path.
  std::string Path() const;
  // {"ip", "netns", "exec", name}: put before a command line to run it inside.
  std::vector<std::string> ExecPrefix() const;

  // Runs argv inside the namespace (see RunCommand).
  CommandResult Run(const std::vector<std::string>& argv, const std::string& input = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Runs a `sh -c` script inside the namespace.
  CommandResult Shell(const std::string& script, const std::string& input = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Runs fn on a new thread that joined the namespace, and waits for it.
  // Returns false (without running fn) when joining failed.
  bool RunInside(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool created_ = false;
  std::string setupError_;
};

}  // namespace moatline::testsupport
