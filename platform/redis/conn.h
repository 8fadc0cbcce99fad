#pragma once

// Inside the Redis client: one connection's socket, reader and timers, the
// client-wide state its connections share, and the driver of the connection
// handshake (the steps themselves are handshake.h's). Dialling is dial.h's.
// Everything here runs on the client's io_context thread.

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
#include "platform/redis/handshake.h"
#include "platform/redis/maintenance.h"
#include "platform/redis/options.h"
#include "platform/resp/resp.h"
#include "platform/runtime/descriptors.h"
#include "platform/tls/tls.h"

namespace moatline::redis::detail {

using Clock = std::chrono::steady_clock;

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

using TcpSocket = asio::ip::tcp::socket;
using UnixSocket = asio::local::stream_protocol::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;
using UnixTlsStream = asio::ssl::stream<UnixSocket>;
using Stream = std::variant<TcpSocket, UnixSocket, std::unique_ptr<TlsStream>,
                            std::unique_ptr<UnixTlsStream>>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // `network` is "tcp" or "unix"; `local` and `remote` name the ends in
  // error texts ("read tcp 127.0.0.1:50000->127.0.0.1:6379: ...").
  // `spare` is the reserved descriptor the socket took; Close() gives it back.
  Conn(std::shared_ptr<Shared> shared, Stream stream, std::string network, std::string local,
       std::string remote, runtime::SpareDescriptor spare = {});
  ~Conn();

  // Writes within `timeout`, or the raised time-out while a maintenance
  // raise holds. See Connection::Write.
  asio::awaitable<Status> Write(std::string_view bytes, Duration timeout);
  // The next value. The deadline is set once, when the read begins (right
  // after the command is written): `timeout` from then, or the raised
  // time-out while a maintenance raise holds (also for a read that would
  // otherwise wait for ever). The whole value must have arrived by then,
  // however many reads it takes (Errc::kIoTimeout); the deadline cancels
  // the read that waits, nothing else on the connection. Push frames are
  // consumed on the way (see ReadMode).
  asio::awaitable<Result<resp::Value>> Read(std::optional<Duration> timeout, ReadMode mode);

  // Taking an idle pooled connection without TLS: false when the server
  // closed it or it holds unread data other than push frames (which are
  // consumed). Never blocks.
  bool CheckIdle();
  // The same over TLS, where bytes can only be judged once decrypted: when
  // the socket is readable (polled without waiting), reads through the TLS
  // stream within `timeout` until no whole push frame is left. Fails the
  // attempt with the read's error (end of stream, a reset); true when the
  // connection may serve, false when it holds anything but push frames.
  asio::awaitable<Result<bool>> ConsumePushes(Duration timeout);
  // Before a pooled connection goes back: consumes push frames that came
  // with or after the reply; false when anything else is waiting.
  bool DrainBuffered();
  // Waits until the idle connection's socket turns readable (or the wait
  // is cancelled by CancelWait, or the connection closes).
  asio::awaitable<void> WaitReadable();
  void CancelWait();

  void Close();
  bool IsClosed() const { return closed_; }
  bool Broken() const { return broken_ || closed_; }
  // Marked unusable: an unreadable maintenance notification, or a move
  // without endpoint that has come due (to the client's current address).
  bool MarkedUnusable() const;
  // The endpoint the server named in a move that has come due.
  std::optional<std::string> MoveEndpoint() const;
  // Marked to move at all (named endpoint or current address), now.
  bool MoveDue() const;
  // When a marked move comes due (at once for a named endpoint); nullopt
  // when it is not marked.
  std::optional<Clock::time_point> MoveAt() const { return maint_.MoveDueAt(); }
  // Raises the time-outs until `end` (a connection just moved).
  void RaiseUntil(Clock::time_point end) { maint_.RaiseUntil(end); }
  const std::string& Remote() const { return remote_; }
  asio::io_context& Io() const { return shared_->io; }
  bool IsTls() const {
    return std::holds_alternative<std::unique_ptr<TlsStream>>(stream_) ||
           std::holds_alternative<std::unique_ptr<UnixTlsStream>>(stream_);
  }

  int id = 0;
  bool resp3 = false;
  Clock::time_point usedAt;
  // Pool bookkeeping: raised each time the connection is taken from the
  // idle list, so an idle watch of an earlier turn knows to stop.
  uint64_t idleTurn = 0;

 private:
  Error ioError(const char* op, std::error_code ec);
  // After a push frame: acts on a maintenance notification, drops others.
  void handleMaintenance(const resp::Value& v);
  // Pulls complete values; push frames are handled, anything else stops.
  bool drainPushes();
  int nativeFd();
  // Arms the read timer for `deadline`, unless it already is.
  void armReadTimer(Clock::time_point deadline);
  void restReadTimer();
  asio::awaitable<std::error_code> readChunk();

  std::shared_ptr<Shared> shared_;
  runtime::SpareDescriptor spare_;
  Stream stream_;
  std::string network_, local_, remote_;
  resp::Reader reader_;
  std::string buf_;        // the last chunk read
  asio::steady_timer readTimer_, writeTimer_;
  // The read deadline: one timer, armed once per deadline, whose expiry
  // cancels (through readCancel_) only the read waiting at that moment.
  asio::cancellation_signal readCancel_;
  std::optional<Clock::time_point> readTimerAt_;
  uint64_t readTimerGeneration_ = 0;
  bool readExpired_ = false;
  bool closed_ = false;
  bool broken_ = false;
  MaintenanceState maint_;
};

// Runs the connection handshake (handshake.h) on `conn`, each step written
// within the write time-out and its replies read within the read time-out.
asio::awaitable<Status> RunHandshake(Conn& conn, Shared& shared);

}  // namespace moatline::redis::detail
