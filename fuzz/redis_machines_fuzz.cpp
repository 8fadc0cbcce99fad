// Feeds the values of an arbitrary server stream to the Redis client's
// protocol machines and checks what each must hold whatever the server says:
// - the handshake answers every reply with a valid next action, writes only
//   well-formed commands and ends within its five steps;
// - the push classifier and the subscription's decision agree: a delivered
//   message has a channel and came from a message kind, a move names an
//   endpoint;
// - the maintenance state never counts below zero, and an accepted move
//   endpoint is canonical "host:port" (parsing it again gives it back).
//
// Layout of an input, as the RESP reader's fuzz target reads it (so its
// corpus seeds this one): byte 0 picks the options, bytes 1-2 are unused,
// the rest is the stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/hostport.h"
#include "platform/redis/handshake.h"
#include "platform/redis/maintenance.h"
#include "platform/redis/pubsub_decision.h"
#include "platform/redis/push.h"
#include "platform/resp/resp.h"

namespace {

using namespace moatline;
using namespace moatline::redis;
using Kind = Handshake::Action::Kind;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every command the handshake writes reads back as arrays of bulk strings.
void checkCommands(const std::string& bytes) {
  resp::Reader r;
  r.Feed(bytes);
  int n = 0;
  for (;;) {
    auto v = r.Next();
    Check(v.ok());
    if (!v.value()) break;
    ++n;
    Check(v.value()->type == resp::Type::Array && !v.value()->elements.empty());
    for (const auto& e : v.value()->elements) Check(e.type == resp::Type::BulkString);
  }
  Check(n >= 1 && n <= 2 && r.Buffered() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t pick = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);

  Options o;
  if (pick & 1) o.password = "pw";
  if (pick & 2) o.user = "alice";
  if (pick & 4) o.db = 3;
  OptIn optIn = (pick & 8) ? OptIn::kOn : ((pick & 16) ? OptIn::kOff : OptIn::kAutomatic);
  const OptIn optInBefore = optIn;
  Handshake hs(o, optIn, "internal-ip");
  Handshake::Action a = hs.Start();
  Check(a.kind == Kind::kWrite);
  checkCommands(a.bytes);
  int writes = 1;

  ConnFacts facts;
  facts.remote = "127.0.0.1:6379";
  facts.broken = pick & 32;
  facts.markedUnusable = pick & 64;
  if (pick & 128) facts.moveEndpoint = "10.0.0.2:6379";

  MaintenanceState maint{Duration(10000)};
  const auto t0 = std::chrono::steady_clock::now();

  resp::Reader reader;
  reader.Feed(stream);
  for (int i = 0; i < 4096; ++i) {
    auto next = reader.Next();
    if (!next.ok() || !next.value()) break;
    const resp::Value& v = *next.value();

    if (a.kind == Kind::kWrite || a.kind == Kind::kRead) {
      hs.ObserveOptIn(optIn);
      a = hs.OnReply(v);
      if (a.optIn) {
        Check(optIn == OptIn::kAutomatic);  // moves once, from automatic
        optIn = *a.optIn;
      }
      if (a.kind == Kind::kWrite) {
        checkCommands(a.bytes);
        Check(++writes <= 5);
      }
    } else {
      Check(hs.OnReply(v).kind == Kind::kFail);  // nothing is expected after the end
    }

    PushKind kind = ClassifyPush(v);
    PushFamily family = FamilyOf(kind);
    if (v.type == resp::Type::Push) {
      PushRoute route = RoutePush(v, (pick & 1) ? ReadMode::kPush : ReadMode::kReply);
      Check((route == PushRoute::kMaintenance) == (family == PushFamily::kMaintenance));
      Check(route != PushRoute::kReturn || family == PushFamily::kPubSub);
    }
    SubscriptionDecision d = DecideAfterRead(v, facts);
    if (d.item == SubscriptionDecision::Item::kDeliver) {
      Check(kind == PushKind::kMessage || kind == PushKind::kSMessage ||
            kind == PushKind::kPMessage);
      Check(v.type == resp::Type::Array || v.type == resp::Type::Push);
    }
    Check((d.conn == SubscriptionDecision::Conn::kMove) == facts.moveEndpoint.has_value());
    if (d.conn == SubscriptionDecision::Conn::kMove) Check(d.endpoint == *facts.moveEndpoint);

    if (v.type == resp::Type::Push && family == PushFamily::kMaintenance) {
      auto effect = maint.OnFrame(v, t0 + std::chrono::milliseconds(i));
      Check(maint.Raises() >= 0);
      if (effect == MaintenanceState::Effect::kMove) {
        Check(maint.MarkedToMove(t0 + std::chrono::hours(25)));
        if (maint.MovingTo()) {
          Check(ParseMoveEndpoint(*maint.MovingTo()) == maint.MovingTo());
          Check(SplitHostPort(*maint.MovingTo()).has_value());
        }
      }
      auto t = maint.Timeout(Duration(3000), t0);
      Check(t == Duration(3000) || t == Duration(10000));
      if (effect == MaintenanceState::Effect::kClose) Check(maint.Unusable(t0));
      if (maint.DueEndpoint(t0 + std::chrono::hours(25))) Check(maint.MovingTo().has_value());
    }
    if (v.IsString()) {
      auto endpoint = ParseMoveEndpoint(v.str);
      if (endpoint) Check(ParseMoveEndpoint(*endpoint) == endpoint);
    }
  }
  // The opt-in only ever moves from automatic.
  Check(optInBefore == OptIn::kAutomatic || optIn == optInBefore);
  return 0;
}
