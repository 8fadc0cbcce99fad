#pragma once

// Runs a system tool (iptables-save and kin) the way a root program must:
// by absolute path, without a shell, with a fixed environment of its own
// (none of the caller's variables reach it), standard input and error on
// /dev/null, and a bound on its running time.

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace moatline::ctl {

// The environment every tool gets.
inline constexpr const char* kToolEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "LC_ALL=C"};

// Runs argv (argv[0] an absolute path) and returns its standard output.
// Fails when it cannot start, exits with another status than 0, is ended by
// a signal, or outlives `timeout` (then it is killed).
// REQUIRES: !argv.empty() and argv[0] starts with "/".
Result<std::string> RunTool(const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace moatline::ctl
