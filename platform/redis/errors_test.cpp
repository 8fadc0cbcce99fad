#include "platform/redis/errors.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include "platform/resp/resp.h"
#include "platform/tls/tls.h"

namespace moatline::redis {
namespace {

TEST(ReplyErrorTest, ClassifiesTheFirstWordAndKeepsTheText) {
  struct Case {
    const char* text;
    Errc code;
    bool retried;
  };
  const Case cases[] = {
      {"LOADING Redis is loading the dataset in memory", Errc::kReplyLoading, true},
      {"READONLY You can't write against a read only replica.", Errc::kReplyReadOnly, true},
      {"CLUSTERDOWN The cluster is down", Errc::kReplyClusterDown, true},
      {"TRYAGAIN Multiple keys request during rehashing of slot", Errc::kReplyTryAgain, true},
      {"MASTERDOWN Link with MASTER is down", Errc::kReplyMasterDown, true},
      {"NOREPLICAS Not enough good replicas to write.", Errc::kReplyNoReplicas, true},
      {"ERR max number of clients reached", Errc::kReplyMaxClients, true},
      {"WRONGPASS invalid username-password pair or user is disabled.", Errc::kReply, false},
      {"NOAUTH Authentication required.", Errc::kReply, false},
      {"NOPERM this user has no permissions", Errc::kReply, false},
      {"ERR DB index is out of range", Errc::kReply, false},
      {"ERR unknown command 'foo'", Errc::kReply, false},
      // The word alone, without the blank that ends it, is another code.
      {"LOADING", Errc::kReply, false},
      {"READONLYX y", Errc::kReply, false},
      {"loading lower case", Errc::kReply, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = ReplyError(c.text);
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_EQ(e.Code(), make_error_code(c.code));
    EXPECT_TRUE(IsReplyError(e.Code()));
    EXPECT_EQ(ShouldRetry(e), c.retried);
  }
}

TEST(ShouldRetryTest, DecidesOnTheCode) {
  struct Case {
    const char* name;
    std::error_code code;
    bool retried;
  };
  const Case cases[] = {
      {"end of stream", make_error_code(Errc::kEof), true},
      {"pool timeout", make_error_code(Errc::kPoolTimeout), true},
      {"command i/o timeout", make_error_code(Errc::kIoTimeout), true},
      {"connection timeout", make_error_code(Errc::kConnectTimeout), false},
      {"client closed", make_error_code(Errc::kClosed), false},
      {"connection closed locally", make_error_code(Errc::kConnClosed), false},
      {"context canceled", make_error_code(Errc::kCanceled), false},
      {"context deadline", make_error_code(Errc::kDeadlineExceeded), false},
      {"refused", std::error_code(ECONNREFUSED, std::system_category()), true},
      {"reset", std::error_code(ECONNRESET, std::system_category()), true},
      {"unreachable", std::error_code(EHOSTUNREACH, std::system_category()), true},
      {"broken pipe", std::error_code(EPIPE, std::system_category()), true},
      {"no such socket file", std::error_code(ENOENT, std::system_category()), true},
      {"refused (Asio)", asio::error::connection_refused, true},
      {"reset (Asio)", asio::error::connection_reset, true},
      {"name not resolved", asio::error::host_not_found, true},
      {"resolver failure",
       asio::error::make_error_code(asio::error::addrinfo_errors::service_not_found), true},
      {"tls setup", tls::make_error_code(tls::Errc::kNoServerName), false},
      {"tls alert",
       std::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
                       asio::error::get_ssl_category()),
       false},
      {"unreadable reply", resp::make_error_code(resp::Errc::kProtocol), false},
      {"reply too large", resp::make_error_code(resp::Errc::kTooLarge), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldRetry(Error("x", c.code)), c.retried);
  }
}

TEST(ErrorTextTest, FixedTexts) {
  EXPECT_EQ(Error::FromCode(make_error_code(Errc::kClosed)).Message(), "redis: client is closed");
  EXPECT_EQ(Error::FromCode(make_error_code(Errc::kPoolTimeout)).Message(),
            "redis: connection pool timeout");
  EXPECT_EQ(Error::FromCode(make_error_code(Errc::kCanceled)).Message(), "context canceled");
  EXPECT_EQ(Error::FromCode(make_error_code(Errc::kDeadlineExceeded)).Message(),
            "context deadline exceeded");
}

TEST(BackoffTest, StaysWithinItsBoundsForEachAttempt) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  std::mt19937_64 rng(42);
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    // min + [0, min × 2^n), at most max.
    const int64_t lo = 100'000;
    const int64_t hi = std::min<int64_t>(lo + lo * (int64_t{1} << n), 5'000'000);
    microseconds seenMin = microseconds::max(), seenMax{0};
    for (int i = 0; i < 2000; ++i) {
      microseconds d = Backoff(n, milliseconds(100), milliseconds(5000), rng);
      ASSERT_GE(d.count(), lo);
      if (lo + lo * (int64_t{1} << n) <= 5'000'000) {
        ASSERT_LT(d.count(), hi);
      } else {
        ASSERT_LE(d.count(), hi);
      }
      seenMin = std::min(seenMin, d);
      seenMax = std::max(seenMax, d);
    }
    // The draws spread over the range (not a constant).
    EXPECT_LT(seenMin.count(), lo + (hi - lo) / 4);
    EXPECT_GT(seenMax.count(), lo + (hi - lo) * 3 / 4);
  }
}

TEST(BackoffTest, LaterAttemptsOftenHitTheCap) {
  std::mt19937_64 rng(7);
  int capped = 0;
  for (int i = 0; i < 1000; ++i) {
    if (Backoff(10, std::chrono::milliseconds(100), std::chrono::milliseconds(5000), rng) ==
        std::chrono::microseconds(5'000'000)) {
      ++capped;
    }
  }
  // 100 ms + [0, 102.4 s): about 95% of the draws are above 5 s.
  EXPECT_GT(capped, 900);
  EXPECT_LT(capped, 990);
}

}  // namespace
}  // namespace moatline::redis
