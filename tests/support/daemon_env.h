#pragma once

// What the tests that run the built daemon share: the variables it reads
// (the others are cleared for it) and the line it logs once serving.

#include <string>
#include <vector>

namespace moatline::testsupport {

inline const std::vector<std::string> kRedisVariables = {
    "REDIS_HOST", "REDIS_SSL", "REDIS_DATABASE", "REDIS_USER", "REDIS_PASSWORD",
    "MOATLINE_NEVER_BLOCK"};
inline constexpr char kRunning[] = "Moatline Firewall Manager is running\xE2\x80\xA6\n";

}  // namespace moatline::testsupport
