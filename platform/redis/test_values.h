#pragma once

// For the protocol machines' tests: the one value that `bytes` hold, as the
// client's reader reads it (a test failure, and a null value, when they do
// not hold a whole one).

#include <gtest/gtest.h>

#include <string>

#include "platform/resp/resp.h"

namespace moatline::redis::testvalues {

inline resp::Value ValueOf(const std::string& bytes) {
  resp::Reader reader;
  reader.Feed(bytes);
  auto v = reader.Next();
  EXPECT_TRUE(v.ok() && v.value()) << bytes;
  return v.ok() && v.value() ? *v.value() : resp::Value{};
}

}  // namespace moatline::redis::testvalues
