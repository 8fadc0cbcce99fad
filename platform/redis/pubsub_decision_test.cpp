#include "platform/redis/pubsub_decision.h"

#include <gtest/gtest.h>

#include "platform/redis/errors.h"
#include "platform/redis/test_values.h"

namespace moatline::redis {
namespace {

using Item = SubscriptionDecision::Item;
using ConnFate = SubscriptionDecision::Conn;

const char* kRemote = "127.0.0.1:6379";

Result<resp::Value> parse(const std::string& bytes) { return testvalues::ValueOf(bytes); }

ConnFacts healthy() {
  ConnFacts f;
  f.remote = kRemote;
  return f;
}

TEST(SubscriptionDecisionTest, ItemsReadOnAHealthyConnection) {
  struct Case {
    const char* bytes;
    Item item;
    ConnFate conn;
    const char* channel;
    const char* pattern;
    const char* payload;
  };
  const Case cases[] = {
      // Messages, RESP3 push frames and RESP2 arrays alike, any case.
      {">3\r\n$7\r\nmessage\r\n$9\r\nblackhole\r\n$11\r\n203.0.113.7\r\n", Item::kDeliver,
       ConnFate::kStay, "blackhole", "", "203.0.113.7"},
      {"*3\r\n$7\r\nmessage\r\n$9\r\nblackhole\r\n$0\r\n\r\n", Item::kDeliver, ConnFate::kStay,
       "blackhole", "", ""},
      {">3\r\n$7\r\nMESSAGE\r\n$9\r\nblackhole\r\n$4\r\na\r\nb\r\n", Item::kDeliver,
       ConnFate::kStay, "blackhole", "", "a\r\nb"},
      {">3\r\n$8\r\nsmessage\r\n$2\r\nch\r\n$1\r\nx\r\n", Item::kDeliver, ConnFate::kStay, "ch", "",
       "x"},
      {">4\r\n$8\r\npmessage\r\n$2\r\nb*\r\n$9\r\nblackhole\r\n$1\r\nx\r\n", Item::kDeliver,
       ConnFate::kStay, "blackhole", "b*", "x"},
      // Signs of life.
      {">3\r\n$9\r\nsubscribe\r\n$9\r\nblackhole\r\n:1\r\n", Item::kSignOfLife, ConnFate::kStay,
       "", "", ""},
      {"*3\r\n$11\r\nUNSUBSCRIBE\r\n$9\r\nblackhole\r\n:0\r\n", Item::kSignOfLife,
       ConnFate::kStay, "", "", ""},
      {"*2\r\n$4\r\npong\r\n$0\r\n\r\n", Item::kSignOfLife, ConnFate::kStay, "", "", ""},
      {"+PONG\r\n", Item::kSignOfLife, ConnFate::kStay, "", "", ""},
      {"$4\r\nPONG\r\n", Item::kSignOfLife, ConnFate::kStay, "", "", ""},
      // Failed receives; the connection stays.
      {"-NOPERM this user has no permissions to access the 'blackhole' channel\r\n", Item::kFailed,
       ConnFate::kStay, "", "", ""},
      {"-MOVED 3999 10.0.0.9:6379\r\n", Item::kFailed, ConnFate::kStay, "", "", ""},
      {":1\r\n", Item::kFailed, ConnFate::kStay, "", "", ""},
      {"*2\r\n$7\r\nmessage\r\n$2\r\nch\r\n", Item::kFailed, ConnFate::kStay, "", "", ""},
      {"*3\r\n$7\r\nmessage\r\n:1\r\n$1\r\nx\r\n", Item::kFailed, ConnFate::kStay, "", "", ""},
      {"*4\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n:1\r\n", Item::kFailed, ConnFate::kStay, "", "",
       ""},
      {">2\r\n$10\r\ninvalidate\r\n*0\r\n", Item::kFailed, ConnFate::kStay, "", "", ""},
      {"_\r\n", Item::kFailed, ConnFate::kStay, "", "", ""},
      // Failed receives that replace the connection.
      {"-READONLY You can't write against a read only replica.\r\n", Item::kFailed,
       ConnFate::kReplace, "", "", ""},
      {"-MOVED 3999 127.0.0.1:6379\r\n", Item::kFailed, ConnFate::kReplace, "", "", ""},
      {"-ASK 3999 127.0.0.1:6379\r\n", Item::kFailed, ConnFate::kReplace, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    SubscriptionDecision d = DecideAfterRead(parse(c.bytes), healthy());
    EXPECT_EQ(d.item, c.item);
    EXPECT_EQ(d.conn, c.conn);
    if (c.item == Item::kDeliver) {
      EXPECT_EQ(d.message.channel, c.channel);
      EXPECT_EQ(d.message.pattern, c.pattern);
      EXPECT_EQ(d.message.payload, c.payload);
    }
  }
}

TEST(SubscriptionDecisionTest, ConnectionStateDecidesItsFate) {
  const std::string message = ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$1\r\nx\r\n";
  struct Case {
    const char* name;
    bool readFails;
    ConnFacts facts;
    Item item;
    ConnFate conn;
  };
  ConnFacts broken = healthy();
  broken.broken = true;
  ConnFacts unusable = healthy();
  unusable.markedUnusable = true;
  ConnFacts moving = healthy();
  moving.moveEndpoint = "10.0.0.2:6379";
  ConnFacts movingBroken = moving;
  movingBroken.broken = true;
  const Case cases[] = {
      {"failed read", true, broken, Item::kFailed, ConnFate::kReplace},
      {"failed read on a healthy-looking connection", true, healthy(), Item::kFailed,
       ConnFate::kReplace},
      {"message on a connection marked unusable is delivered, then replaced", false, unusable,
       Item::kDeliver, ConnFate::kReplace},
      {"message on a connection told to move is delivered, then moved", false, moving,
       Item::kDeliver, ConnFate::kMove},
      {"a failed read after a move was announced still moves", true, movingBroken,
       Item::kFailed, ConnFate::kMove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<resp::Value> read = c.readFails ? Result<resp::Value>(Error::FromCode(
                                                 make_error_code(Errc::kEof)))
                                           : parse(message);
    SubscriptionDecision d = DecideAfterRead(read, c.facts);
    EXPECT_EQ(d.item, c.item);
    EXPECT_EQ(d.conn, c.conn);
    EXPECT_EQ(d.endpoint, c.conn == ConnFate::kMove ? "10.0.0.2:6379" : "");
  }
}

TEST(SubscriptionDecisionTest, PingReplacesOnlyWhenItCannotBeWritten) {
  ConnFacts moving = healthy();
  moving.moveEndpoint = "[::1]:6380";
  ConnFacts unusable = healthy();
  unusable.markedUnusable = true;
  Status failed = Error::FromCode(make_error_code(Errc::kIoTimeout));
  EXPECT_EQ(DecideAfterPing(Status(), healthy()).conn, ConnFate::kStay);
  EXPECT_EQ(DecideAfterPing(failed, healthy()).conn, ConnFate::kReplace);
  EXPECT_EQ(DecideAfterPing(Status(), unusable).conn, ConnFate::kReplace);
  SubscriptionDecision d = DecideAfterPing(Status(), moving);
  EXPECT_EQ(d.conn, ConnFate::kMove);
  EXPECT_EQ(d.endpoint, "[::1]:6380");
}

}  // namespace
}  // namespace moatline::redis
