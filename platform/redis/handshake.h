#pragma once

// The connection handshake as a step machine, fed each reply (or the I/O
// failure of a step) and answering with the next action. Pure: it writes
// and reads nothing itself; the connection's driver does (conn.cpp).
//
// Steps, each written within the write time-out and answered within the
// read time-out:
//   1. "hello" "3" [+ "auth" user-or-"default" password]. An error reply
//      keeps the server's default protocol and goes on to 2; any other
//      reply goes on to 3.
//   2. Only after an error reply to 1, with a password: "auth" [user]
//      password. Any error reply fails the connection.
//   3. Only for a database number above 0: "select" n. An error reply fails.
//   4. Only while the client's opt-in is not off: "client"
//      "maint_notifications" "on" "moving-endpoint-type" <type>. The reply
//      moves the client's opt-in: automatic -> on (a reply) or off for good
//      (an error reply); once on, an error reply fails the connection.
//   5. "client" "setinfo" "LIB-NAME" .. and "client" "setinfo" "LIB-VER" ..,
//      written together, both replies read, error replies ignored.
// An I/O failure at any step fails the connection; a time-out of a step is a
// time-out of getting a connection (Errc::kConnectTimeout, never retried).
// A refused step fails with the server's text alone (ReplyError).
//
// Not thread-safe; one machine per connection. The opt-in state is the
// client's, shared by its connections: the machine is told the state before
// each reply (ObserveOptIn) and answers a change of it as an effect of the
// action (Action::optIn), which the driver stores.

#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/redis/options.h"
#include "platform/resp/resp.h"

namespace moatline::redis {

// The maintenance-notification opt-in of a client: automatic at creation,
// then on or off for good.
enum class OptIn { kAutomatic, kOn, kOff };

class Handshake {
 public:
  struct Action {
    enum class Kind {
      kWrite,  // write `bytes`, then read `replies` replies, feeding each
      kRead,   // read the next reply of the current step and feed it
      kDone,   // the handshake passed
      kFail,   // the connection fails with `error`
    };
    Kind kind = Kind::kDone;
    std::string bytes;
    int replies = 0;
    Error error{""};
    // The client's opt-in state moves here (from automatic, once).
    std::optional<OptIn> optIn;
  };

  // `options` must outlive the machine; `optIn` is the client's state now.
  Handshake(const Options& options, OptIn optIn, std::string endpointType);

  // The client's opt-in state as it is now: the state at the time of a
  // reply decides, since another connection may have moved it meanwhile.
  void ObserveOptIn(OptIn now) { optIn_ = now; }

  // The first action: writing step 1.
  Action Start();
  // A reply of the current step.
  Action OnReply(const resp::Value& reply);
  // The current step could not be written or its reply not read.
  Action OnFailure(const Error& failure);

  // True when the server took HELLO 3 (RESP3 and push frames).
  bool Resp3() const { return resp3_; }

 private:
  enum class Step { kHello, kAuth, kSelect, kOptIn, kSetInfo, kDone };
  // Moves on to the first step at or after `from` that applies.
  Action enter(Step from);

  const Options& opts_;
  OptIn optIn_;
  const std::string endpointType_;
  Step step_ = Step::kHello;
  int pending_ = 0;  // replies of the current step still to come
  bool resp3_ = false;
};

}  // namespace moatline::redis
