#include "platform/redis/pubsub_decision.h"

#include "platform/redis/errors.h"
#include "platform/redis/push.h"

namespace moatline::redis {

namespace {

using Item = SubscriptionDecision::Item;
using ConnFate = SubscriptionDecision::Conn;

// Sorts one item, filling `msg` for a message.
Item sortItem(const resp::Value& v, Message& msg) {
  if (v.IsString()) return Item::kSignOfLife;  // PING answered in RESP3: +PONG
  if (v.type != resp::Type::Array && v.type != resp::Type::Push) return Item::kFailed;
  const auto& e = v.elements;
  auto strings = [&e](size_t from) {
    for (size_t i = from; i < e.size(); ++i) {
      if (!e[i].IsString()) return false;
    }
    return true;
  };
  switch (ClassifyPush(v)) {
    case PushKind::kConfirmation:
      return e.size() == 3 ? Item::kSignOfLife : Item::kFailed;
    case PushKind::kMessage:
    case PushKind::kSMessage:
      if (e.size() != 3 || !strings(1)) return Item::kFailed;
      msg.channel = e[1].str;
      msg.pattern.clear();
      msg.payload = e[2].str;
      return Item::kDeliver;
    case PushKind::kPMessage:
      if (e.size() != 4 || !strings(1)) return Item::kFailed;
      msg.pattern = e[1].str;
      msg.channel = e[2].str;
      msg.payload = e[3].str;
      return Item::kDeliver;
    case PushKind::kPong:
      return e.size() == 2 ? Item::kSignOfLife : Item::kFailed;
    default:
      return Item::kFailed;
  }
}

// "MOVED 3999 127.0.0.1:6381" / "ASK ..." naming `address`.
bool redirectsTo(const std::string& text, const std::string& address) {
  if (text.rfind("MOVED ", 0) != 0 && text.rfind("ASK ", 0) != 0) return false;
  size_t sp = text.rfind(' ');
  return sp != std::string::npos && text.compare(sp + 1, std::string::npos, address) == 0;
}

// The connection's fate from what is known of it, `failed` telling whether
// the operation itself failed in a way that needs a new connection.
void judgeConnection(bool failed, const ConnFacts& facts, SubscriptionDecision& d) {
  if (facts.moveEndpoint) {
    d.conn = ConnFate::kMove;
    d.endpoint = *facts.moveEndpoint;
  } else if (failed || facts.broken || facts.markedUnusable) {
    d.conn = ConnFate::kReplace;
  }
}

}  // namespace

SubscriptionDecision DecideAfterRead(const Result<resp::Value>& read, const ConnFacts& facts) {
  SubscriptionDecision d;
  bool failed = !read.ok();
  if (read.ok()) {
    const resp::Value& v = read.value();
    if (v.IsError()) {
      failed = !KeepsConnection(ReplyError(v.str)) || redirectsTo(v.str, facts.remote);
      d.item = Item::kFailed;
    } else {
      d.item = sortItem(v, d.message);
    }
  }
  judgeConnection(failed, facts, d);
  return d;
}

SubscriptionDecision DecideAfterPing(const Status& written, const ConnFacts& facts) {
  SubscriptionDecision d;
  d.item = Item::kSignOfLife;
  judgeConnection(!written.ok(), facts, d);
  return d;
}

}  // namespace moatline::redis
