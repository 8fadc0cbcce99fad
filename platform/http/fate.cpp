#include "platform/http/fate.h"

namespace moatline::http {

ConnectionFate DecideFate(const FateInput& in) {
  ConnectionFate f;
  if (in.refused != RequestError::kNone) {
    f.linger = in.refused == RequestError::kHeaderTooLarge;
    return f;
  }

  bool close = in.h2Preface || in.readBefore == BodyOutcome::kTooLong ||
               in.readBefore == BodyOutcome::kReadError;
  bool linger = in.readBefore == BodyOutcome::kTooLong;
  // The client would wait for body bytes that never come.
  if (in.shortBody) close = true;
  // An HTTP/1.0 client that asked to keep the connection keeps it on an
  // answer it can delimit; the answer's own length and "keep-alive" keep it
  // whatever else was decided.
  if (in.http10KeepAlive && in.ownLength && in.connection == "keep-alive") close = false;
  if (in.http10KeepAlive && in.delimited) {
    if (!in.hasConnection) f.connection = "keep-alive";
  } else if (!in.http11 || in.wantsClose) {
    close = true;
  }
  if (in.connection == "close") close = true;
  if (in.continuePending) close = true;

  f.clearBody = in.hasBody && !close && in.readBefore != BodyOutcome::kRead &&
                in.cleared == BodyOutcome::kNotRead;
  bool dropOwn = false;
  if (!close && in.hasBody) {
    switch (in.cleared) {
      case BodyOutcome::kNotRead:
      case BodyOutcome::kRead:
        break;
      case BodyOutcome::kTooLong:
        close = linger = dropOwn = true;
        f.connection = "close";
        break;
      case BodyOutcome::kReadError:
        close = true;
        break;
    }
  }

  // The answer must not promise a connection that closes.
  if (close && !HasToken(in.connection, "close")) {
    dropOwn = true;
    if (in.http11) f.connection = "close";
  }
  f.keepOpen = !close;
  f.linger = close && linger;
  f.dropOwnConnection = dropOwn;
  return f;
}

}  // namespace moatline::http
