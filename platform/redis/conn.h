#pragma once

// Inside the Redis client: one connection's socket, reader and timers, the
// client-wide state its connections share, dialling and the connection
// handshake. Everything here runs on the client's io_context thread.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.h"
#include "platform/redis/connection.h"
#include "platform/redis/options.h"
#include "platform/resp/resp.h"
#include "platform/runtime/descriptors.h"
#include "platform/tls/tls.h"

namespace moatline::redis::detail {

using Clock = std::chrono::steady_clock;

// The maintenance-notification opt-in of a client: automatic at creation,
// then on or off for good.
enum class OptIn { kAutomatic, kOn, kOff };

// What a client's connections share.
struct Shared {
  Shared(Options o, asio::io_context& ioc) : opts(std::move(o)), io(ioc) {}

  const Options opts;
  asio::io_context& io;
  std::shared_ptr<tls::ClientContext> tls;  // null without TLS
  std::string endpointType;                 // fixed at creation
  std::string address;                      // the server address in use
  OptIn optIn = OptIn::kAutomatic;
  std::atomic<bool> closed{false};
  int nextConnId = 0;
};

// The kinds of push frames.
enum class PushKind { kPubSub, kMaintenance, kOther };
PushKind ClassifyPush(const resp::Value& v);

using TcpSocket = asio::ip::tcp::socket;
using UnixSocket = asio::local::stream_protocol::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;
using Stream = std::variant<TcpSocket, UnixSocket, std::unique_ptr<TlsStream>>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // `network` is "tcp" or "unix"; `local` and `remote` name the ends in
  // error texts ("read tcp 127.0.0.1:50000->127.0.0.1:6379: ...").
  // `spare` is the reserved descriptor the socket took; Close() gives it back.
  Conn(std::shared_ptr<Shared> shared, Stream stream, std::string network, std::string local,
       std::string remote, runtime::SpareDescriptor spare = {});
  ~Conn();

  // See Connection::Write / Read.
  asio::awaitable<Status> Write(std::string_view bytes, Duration timeout);
  asio::awaitable<Result<resp::Value>> Read(std::optional<Duration> timeout, ReadMode mode);

  // Taking an idle pooled connection without TLS: false when the server
  // closed it or it holds unread data other than push frames (which are
  // consumed). Never blocks.
  bool CheckIdle();
  // Before a pooled connection goes back: consumes push frames that came
  // with or after the reply; false when anything else is waiting.
  bool DrainBuffered();

  // Stops the read timer when no read waits: an idle connection then keeps
  // no operation pending on the io_context.
  void RestReadTimer();

  void Close();
  bool IsClosed() const { return closed_; }
  bool Broken() const { return broken_ || closed_; }
  bool MarkedUnusable() const { return markedUnusable_; }
  const std::optional<std::string>& MoveEndpoint() const { return moveEndpoint_; }
  const std::string& Remote() const { return remote_; }
  bool IsTls() const { return std::holds_alternative<std::unique_ptr<TlsStream>>(stream_); }

  int id = 0;
  bool resp3 = false;
  Clock::time_point usedAt;

 private:
  Error ioError(const char* op, std::error_code ec);
  // After a push frame: acts on a maintenance notification, drops others.
  void handleMaintenance(const resp::Value& v);
  // Pulls complete values; push frames are handled, anything else stops.
  bool drainPushes();
  void notePending();
  int nativeFd();
  // Makes sure the read timer fires no later than readDeadline_.
  void armReadTimer();

  std::shared_ptr<Shared> shared_;
  runtime::SpareDescriptor spare_;
  Stream stream_;
  std::string network_, local_, remote_;
  resp::Reader reader_;
  std::string buf_;        // the last chunk read
  size_t chunk_ = 0;       // its length
  char firstPending_ = 0;  // first byte of a value the reader holds in part
  asio::steady_timer readTimer_, writeTimer_;
  // The read time-out. A read only sets the deadline; the timer, armed at
  // most once at a time, cancels the socket's operations when it fires with
  // a read waiting past the deadline, and otherwise re-arms or rests. This
  // spares each read a timer of its own and a race of two operations.
  Clock::time_point readDeadline_;
  uint64_t readTimerGeneration_ = 0;
  bool readTimerArmed_ = false;
  bool reading_ = false;
  bool readTimedOut_ = false;
  bool closed_ = false;
  bool broken_ = false;
  bool markedUnusable_ = false;
  std::optional<std::string> moveEndpoint_;
};

// One connection attempt to `address` within the dial time-out: name
// resolution, connect (TCP with keep-alive and no delay, or a Unix-domain
// socket for a path beginning with "/") and, with TLS, the TLS handshake.
// A time-out fails with Errc::kConnectTimeout.
asio::awaitable<Result<std::shared_ptr<Conn>>> DialOnce(std::shared_ptr<Shared> shared,
                                                        std::string address);

// The connection handshake: HELLO 3 [AUTH], AUTH fall-back, SELECT, the
// maintenance-notification opt-in, CLIENT SETINFO. The error is the failing
// step's direct cause (the server's text for a refused login); a time-out
// fails with Errc::kConnectTimeout.
asio::awaitable<Status> RunHandshake(Conn& conn, Shared& shared);

}  // namespace moatline::redis::detail
