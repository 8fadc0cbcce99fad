#include "platform/redis/handshake.h"

#include <utility>

#include "platform/redis/errors.h"

namespace moatline::redis {

namespace {

using Action = Handshake::Action;

Action write(std::string bytes, int replies) {
  Action a;
  a.kind = Action::Kind::kWrite;
  a.bytes = std::move(bytes);
  a.replies = replies;
  return a;
}

Action fail(Error e) {
  Action a;
  a.kind = Action::Kind::kFail;
  a.error = std::move(e);
  return a;
}

Action read() {
  Action a;
  a.kind = Action::Kind::kRead;
  return a;
}

}  // namespace

Handshake::Handshake(const Options& options, OptIn optIn, std::string endpointType)
    : opts_(options), optIn_(optIn), endpointType_(std::move(endpointType)) {}

Action Handshake::Start() { return enter(Step::kHello); }

Action Handshake::enter(Step from) {
  step_ = from;
  std::string out;
  switch (step_) {
    case Step::kHello: {
      std::vector<std::string> hello{"hello", "3"};
      if (!opts_.password.empty()) {
        hello.push_back("auth");
        hello.push_back(opts_.user.empty() ? std::string("default") : opts_.user);
        hello.push_back(opts_.password);
      }
      resp::AppendCommand(out, hello);
      pending_ = 1;
      return write(std::move(out), 1);
    }
    case Step::kAuth: {
      if (resp3_ || opts_.password.empty()) return enter(Step::kSelect);
      std::vector<std::string> auth{"auth"};
      if (!opts_.user.empty()) auth.push_back(opts_.user);
      auth.push_back(opts_.password);
      resp::AppendCommand(out, auth);
      pending_ = 1;
      return write(std::move(out), 1);
    }
    case Step::kSelect:
      if (opts_.db <= 0) return enter(Step::kOptIn);
      resp::AppendCommand(out, {std::string("select"), std::to_string(opts_.db)});
      pending_ = 1;
      return write(std::move(out), 1);
    case Step::kOptIn:
      if (optIn_ == OptIn::kOff) return enter(Step::kSetInfo);
      resp::AppendCommand(out, {"client", "maint_notifications", "on", "moving-endpoint-type",
                                endpointType_});
      pending_ = 1;
      return write(std::move(out), 1);
    case Step::kSetInfo:
      resp::AppendCommand(out, {"client", "setinfo", "LIB-NAME", opts_.libName});
      resp::AppendCommand(out, {"client", "setinfo", "LIB-VER", opts_.libVersion});
      pending_ = 2;
      return write(std::move(out), 2);
    case Step::kDone:
      break;
  }
  return Action{};
}

Action Handshake::OnReply(const resp::Value& reply) {
  if (step_ == Step::kDone || pending_ <= 0) {
    return fail(Error("redis: handshake: unexpected reply"));
  }
  --pending_;
  switch (step_) {
    case Step::kHello:
      resp3_ = !reply.IsError();
      return enter(Step::kAuth);
    case Step::kAuth:
    case Step::kSelect:
      if (reply.IsError()) {
        step_ = Step::kDone;
        return fail(ReplyError(reply.str));
      }
      return enter(step_ == Step::kAuth ? Step::kSelect : Step::kOptIn);
    case Step::kOptIn:
    {
      // The state at the time of the reply decides: connections that sent
      // the step while it was automatic may answer after another one moved it.
      std::optional<OptIn> change;
      if (!reply.IsError()) {
        if (optIn_ == OptIn::kAutomatic) change = OptIn::kOn;
      } else if (optIn_ == OptIn::kAutomatic) {
        change = OptIn::kOff;  // for good: later connections skip the step
      } else if (optIn_ == OptIn::kOn) {
        step_ = Step::kDone;
        return fail(ReplyError(reply.str));
      }
      if (change) optIn_ = *change;
      Action next = enter(Step::kSetInfo);
      next.optIn = change;
      return next;
    }
    case Step::kSetInfo:
      // Servers without CLIENT SETINFO answer with error replies: ignored.
      if (pending_ > 0) return read();
      step_ = Step::kDone;
      return Action{};
    case Step::kDone:
      break;
  }
  return Action{};
}

Action Handshake::OnFailure(const Error& failure) {
  step_ = Step::kDone;
  // A step's time-out is one of getting a connection.
  if (failure.Code() == make_error_code(Errc::kIoTimeout)) {
    return fail(Error(failure.Message(), make_error_code(Errc::kConnectTimeout)));
  }
  return fail(failure);
}

}  // namespace moatline::redis
