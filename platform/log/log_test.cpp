#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace moatline::log {
namespace {

std::tm fixedTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  return t;
}

struct Recorder {
  std::vector<std::string> lines;
  Sink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Logger, ProcessLineFormat) {
  Recorder r;
  Logger logger("", r.sink(), fixedTime);
  logger.Print("Moatline Firewall Manager is running\xE2\x80\xA6");
  logger.Printf("%s was blocked", "203.0.113.7");
  logger.Print("ends with a line feed\n");
  logger.Print("");
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0], "2026/01/05 07:03:09 Moatline Firewall Manager is running\xE2\x80\xA6\n");
  EXPECT_EQ(r.lines[1], "2026/01/05 07:03:09 203.0.113.7 was blocked\n");
  EXPECT_EQ(r.lines[2], "2026/01/05 07:03:09 ends with a line feed\n");
  EXPECT_EQ(r.lines[3], "2026/01/05 07:03:09 \n");
}

TEST(Logger, RedisClientLineCarriesPrefixAndPosition) {
  Recorder r;
  Logger logger("redis: ", r.sink(), fixedTime);
  logger.PrintfAt(__FILE_NAME__, 42, "redis: connection pool: failed to dial after %d attempts: %s",
                  5, "connection refused");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0],
            "redis: 2026/01/05 07:03:09 log_test.cpp:42: redis: connection pool: failed to dial "
            "after 5 attempts: connection refused\n");
}

TEST(Logger, RedisMacroUsesBaseNameOfSourceFile) {
  Recorder r;
  RedisClient().SetSink(r.sink());
  RedisClient().SetClock(fixedTime);
  int line = __LINE__ + 1;
  MOATLINE_REDIS_LOGF("hello %d", 1);
  RedisClient().SetSink(WriteStderr);
  RedisClient().SetClock(LocalNow);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "redis: 2026/01/05 07:03:09 log_test.cpp:" + std::to_string(line) +
                            ": hello 1\n");
}

TEST(Logger, LinesOfManyThreadsNeverMix) {
  std::string all;
  Logger logger(
      "", [&all](std::string_view l) { all.append(l); }, fixedTime);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 500; ++i) logger.Print(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  size_t pos = 0, lines = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string body = all.substr(pos + 20, end - pos - 20);
    ASSERT_EQ(body.size(), 50u);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 2000u);
}

TEST(LoggerDeath, FatalWritesLineThenExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        Logger logger("", WriteStderr, fixedTime);
        logger.Fatal("listen tcp 127.0.0.1:1621: bind: address already in use");
      },
      testing::ExitedWithCode(1),
      "^2026/01/05 07:03:09 listen tcp 127.0.0.1:1621: bind: address already in use\n$");
}

}  // namespace
}  // namespace moatline::log
