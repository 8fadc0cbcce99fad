/*
 * Checks that a wrapped error prints its own text before its cause's, that the chain of causes can
 * be walked, and that Result and Status hold either a success or an Error.
 */
#include "platform/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace moatline {
namespace {

TEST(Error, WrapPrintsTextColonCauseAndKeepsCauseReachable) {
  Error cause = Error::FromErrno(ECONNREFUSED);
  Error e = Error::Wrap("failed to connect to Redis", cause);
  EXPECT_EQ(e.Message(), "failed to connect to Redis: connection refused");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "connection refused");
  EXPECT_EQ(e.Code(), std::make_error_code(std::errc::connection_refused));
  Error outer = Error::Wrap("outer", e);
  EXPECT_EQ(outer.Message(), "outer: failed to connect to Redis: connection refused");
  // Compares addresses, not texts: Root() must give the very object two causes below outer, not a
  // copy.
  EXPECT_EQ(&outer.Root(), outer.Cause()->Cause());
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error("broken");
  EXPECT_EQ(failed.error().Text(), "broken");
}

}  // namespace
}  // namespace moatline
