#include "platform/redis/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/redis/errors.h"

namespace moatline::redis {
namespace {

using Args = std::vector<std::string>;
using Kind = Handshake::Action::Kind;

const Args kHello{"hello", "3"};
const Args kOptIn{"client", "maint_notifications", "on", "moving-endpoint-type", "internal-ip"};
const Args kSetName{"client", "setinfo", "LIB-NAME", "moatline-redis"};
const Args kSetVer{"client", "setinfo", "LIB-VER", "1.0.0"};

// What a server answers to HELLO 3.
const char* kHelloMap = "%2\r\n+server\r\n+redis\r\n+proto\r\n:3\r\n";
const char* kUnknownHello = "-ERR unknown command 'hello', with args beginning with: \r\n";
// A step whose reply cannot be had.
const char* kEof = "!eof";
const char* kTimeout = "!timeout";

struct Outcome {
  std::vector<Args> written;
  bool done = false;
  std::string error;
  std::error_code code;
  bool resp3 = false;
};

// Commands in `bytes`, each an array of bulk strings.
std::vector<Args> commands(const std::string& bytes) {
  resp::Reader reader;
  reader.Feed(bytes);
  std::vector<Args> out;
  for (;;) {
    auto v = reader.Next();
    EXPECT_TRUE(v.ok());
    if (!v.ok() || !v.value()) break;
    Args args;
    for (const auto& e : v.value()->elements) args.push_back(e.str);
    out.push_back(args);
  }
  EXPECT_EQ(reader.Buffered(), 0u);
  return out;
}

// Drives the machine with `replies`, one per read, as the server's bytes or
// as a failure of the step (kEof, kTimeout).
Outcome drive(const Options& o, OptIn& optIn, const std::vector<std::string>& replies) {
  Outcome out;
  Handshake h(o, optIn, "internal-ip");
  Handshake::Action a = h.Start();
  size_t next = 0;
  for (int guard = 0; guard < 32; ++guard) {
    if (a.optIn) optIn = *a.optIn;  // the effect, stored as the driver does
    if (a.kind == Kind::kDone) {
      out.done = true;
      break;
    }
    if (a.kind == Kind::kFail) {
      out.error = a.error.Message();
      out.code = a.error.Code();
      break;
    }
    if (a.kind == Kind::kWrite) {
      for (auto& c : commands(a.bytes)) out.written.push_back(c);
    }
    if (next >= replies.size()) {
      ADD_FAILURE() << "the machine wants more replies than the script has";
      break;
    }
    const std::string& r = replies[next++];
    if (r == kEof) {
      a = h.OnFailure(Error::FromCode(make_error_code(Errc::kEof)));
    } else if (r == kTimeout) {
      a = h.OnFailure(Error("read tcp a->b: i/o timeout", make_error_code(Errc::kIoTimeout)));
    } else {
      resp::Reader reader;
      reader.Feed(r);
      auto v = reader.Next();
      EXPECT_TRUE(v.ok() && v.value()) << r;
      if (!v.ok() || !v.value()) break;
      h.ObserveOptIn(optIn);
      a = h.OnReply(*v.value());
    }
  }
  EXPECT_EQ(next, replies.size()) << "replies left unread";
  out.resp3 = h.Resp3();
  return out;
}

Options options(std::string user, std::string password, int64_t db) {
  Options o;
  o.user = std::move(user);
  o.password = std::move(password);
  o.db = db;
  return o;
}

TEST(HandshakeMachineTest, CommandsFollowTheSettings) {
  struct Case {
    const char* name;
    Options opts;
    std::vector<std::string> replies;
    std::vector<Args> want;
    bool resp3;
  };
  const Case cases[] = {
      {"nothing set",
       options("", "", 0),
       {kHelloMap, "+OK\r\n", "+OK\r\n", "+OK\r\n"},
       {kHello, kOptIn, kSetName, kSetVer},
       true},
      {"password alone logs in as default, database selected",
       options("", "s3cret", 3),
       {kHelloMap, "+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n"},
       {{"hello", "3", "auth", "default", "s3cret"}, {"select", "3"}, kOptIn, kSetName, kSetVer},
       true},
      {"user without password never reaches the server; negative database selects nothing",
       options("alice", "", -1),
       {kHelloMap, "+OK\r\n", "+OK\r\n", "+OK\r\n"},
       {kHello, kOptIn, kSetName, kSetVer},
       true},
      {"refused HELLO, password alone: AUTH with the password only",
       options("", "s3cret", 0),
       {kUnknownHello, "+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n"},
       {{"hello", "3", "auth", "default", "s3cret"}, {"auth", "s3cret"}, kOptIn, kSetName,
        kSetVer},
       false},
      {"refused HELLO, user and password",
       options("alice", "pw", 9),
       {kUnknownHello, "+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n"},
       {{"hello", "3", "auth", "alice", "pw"},
        {"auth", "alice", "pw"},
        {"select", "9"},
        kOptIn,
        kSetName,
        kSetVer},
       false},
      {"refused HELLO without password: no AUTH",
       options("alice", "", 0),
       {kUnknownHello, "+OK\r\n", "+OK\r\n", "+OK\r\n"},
       {kHello, kOptIn, kSetName, kSetVer},
       false},
      {"refused SETINFO is ignored",
       options("", "", 0),
       {kHelloMap, "+OK\r\n", "-ERR unknown subcommand 'setinfo'\r\n",
        "-ERR unknown subcommand 'setinfo'\r\n"},
       {kHello, kOptIn, kSetName, kSetVer},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptIn optIn = OptIn::kAutomatic;
    Outcome out = drive(c.opts, optIn, c.replies);
    EXPECT_TRUE(out.done) << out.error;
    EXPECT_EQ(out.written, c.want);
    EXPECT_EQ(out.resp3, c.resp3);
  }
}

TEST(HandshakeMachineTest, OptInRepliesMoveTheClientState) {
  struct Case {
    OptIn before;
    const char* reply;  // to the opt-in; nullptr when it must not be sent
    bool passes;
    OptIn after;
  };
  const char* err = "-ERR unknown subcommand 'maint_notifications'\r\n";
  const Case cases[] = {
      {OptIn::kAutomatic, "+OK\r\n", true, OptIn::kOn},
      {OptIn::kAutomatic, err, true, OptIn::kOff},
      {OptIn::kOn, "+OK\r\n", true, OptIn::kOn},
      {OptIn::kOn, err, false, OptIn::kOn},
      {OptIn::kAutomatic, kEof, false, OptIn::kAutomatic},
      {OptIn::kOn, kTimeout, false, OptIn::kOn},
      {OptIn::kOff, nullptr, true, OptIn::kOff},
  };
  // A connection that sent the step while the state was automatic may hear
  // its refusal after another connection turned the state off.
  {
    OptIn optIn = OptIn::kAutomatic;
    const Options o;
    Handshake late(o, optIn, "internal-ip");
    resp::Reader reader;
    reader.Feed(std::string(kHelloMap) + err + "+OK\r\n+OK\r\n");
    ASSERT_EQ(late.Start().kind, Kind::kWrite);
    ASSERT_EQ(late.OnReply(*reader.Next().value()).kind, Kind::kWrite);  // opt-in sent
    late.ObserveOptIn(OptIn::kOff);  // another connection heard the refusal first
    Handshake::Action a = late.OnReply(*reader.Next().value());
    EXPECT_EQ(a.kind, Kind::kWrite);  // SETINFO
    EXPECT_FALSE(a.optIn.has_value()) << "the state moves only once";
    EXPECT_EQ(late.OnReply(*reader.Next().value()).kind, Kind::kRead);
    EXPECT_EQ(late.OnReply(*reader.Next().value()).kind, Kind::kDone);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(c.before) << " reply "
                                    << (c.reply ? c.reply : "none"));
    OptIn optIn = c.before;
    std::vector<std::string> replies{kHelloMap};
    if (c.reply) replies.push_back(c.reply);
    if (c.passes) replies.insert(replies.end(), {"+OK\r\n", "+OK\r\n"});
    Outcome out = drive(Options{}, optIn, replies);
    EXPECT_EQ(out.done, c.passes);
    EXPECT_EQ(optIn, c.after);
    std::vector<Args> want{kHello};
    if (c.reply) want.push_back(kOptIn);
    if (c.passes) want.insert(want.end(), {kSetName, kSetVer});
    EXPECT_EQ(out.written, want);
    if (!c.passes && c.reply == err) {
      EXPECT_EQ(out.error, "ERR unknown subcommand 'maint_notifications'");
    }
  }
}

TEST(HandshakeMachineTest, EachStepFailsWithItsDirectCause) {
  struct Case {
    const char* name;
    Options opts;
    std::vector<std::string> replies;
    std::string error;
    std::error_code code;
    size_t writes;  // commands written before the failure
  };
  const Options all = options("alice", "pw", 2);
  const Case cases[] = {
      {"end of stream at HELLO", all, {kEof}, "EOF", make_error_code(Errc::kEof), 1},
      {"time-out at HELLO is one of getting a connection",
       all,
       {kTimeout},
       "read tcp a->b: i/o timeout",
       make_error_code(Errc::kConnectTimeout),
       1},
      {"refused login shows the server text alone",
       options("", "wrong", 0),
       {"-WRONGPASS invalid username-password pair or user is disabled.\r\n",
        "-WRONGPASS invalid username-password pair or user is disabled.\r\n"},
       "WRONGPASS invalid username-password pair or user is disabled.",
       make_error_code(Errc::kReply),
       2},
      {"end of stream at AUTH", options("", "pw", 0), {kUnknownHello, kEof}, "EOF",
       make_error_code(Errc::kEof), 2},
      {"database beyond the server's range",
       all,
       {kHelloMap, "-ERR DB index is out of range\r\n"},
       "ERR DB index is out of range",
       make_error_code(Errc::kReply),
       2},
      {"time-out at SELECT",
       all,
       {kHelloMap, kTimeout},
       "read tcp a->b: i/o timeout",
       make_error_code(Errc::kConnectTimeout),
       2},
      {"end of stream at the second SETINFO reply",
       all,
       {kHelloMap, "+OK\r\n", "+OK\r\n", "+OK\r\n", kEof},
       "EOF",
       make_error_code(Errc::kEof),
       5},
      {"a LOADING reply to SELECT keeps its retried class",
       all,
       {kHelloMap, "-LOADING Redis is loading the dataset in memory\r\n"},
       "LOADING Redis is loading the dataset in memory",
       make_error_code(Errc::kReplyLoading),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptIn optIn = OptIn::kAutomatic;
    Outcome out = drive(c.opts, optIn, c.replies);
    EXPECT_FALSE(out.done);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.written.size(), c.writes);
  }
}

TEST(HandshakeMachineTest, ReplyAfterTheEndIsRefused) {
  OptIn optIn = OptIn::kOff;
  const Options o;
  Handshake h(o, optIn, "internal-ip");
  ASSERT_EQ(h.Start().kind, Kind::kWrite);
  resp::Value ok;
  ok.type = resp::Type::SimpleString;
  ok.str = "OK";
  EXPECT_EQ(h.OnReply(ok).kind, Kind::kWrite);  // SETINFO
  EXPECT_EQ(h.OnReply(ok).kind, Kind::kRead);
  EXPECT_EQ(h.OnReply(ok).kind, Kind::kDone);
  EXPECT_EQ(h.OnReply(ok).kind, Kind::kFail);
}

}  // namespace
}  // namespace moatline::redis
