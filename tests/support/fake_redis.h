#pragma once

// A scriptable fake Redis server, for what a real redis-server cannot be
// made to do: refuse HELLO, send push frames at chosen moments, answer late
// or never, close or reset a connection at command n.
//
// It listens on a free 127.0.0.1 TCP port or on a Unix-domain socket path,
// accepts any number of connections (numbered 0, 1, ... in accept order),
// reads RESP commands from each and records every command as its list of
// arguments. Each command is answered by the handler, if one is set, else
// by the built-in answers of a small Redis:
//
//   HELLO [2|3] ...          the server map (RESP3 map, or flat array under
//                            RESP2): server, version, proto, id, mode, role,
//                            modules; the connection's protocol becomes the
//                            version asked for; any other version gets
//                            "-NOPROTO ..."
//   AUTH, SELECT, CLIENT ... +OK
//   PING [msg]               +PONG, or msg as a bulk string; while
//                            subscribed under RESP2 the array [pong, msg]
//   ECHO msg                 msg as a bulk string
//   PUBLISH ch msg           :1
//   SUBSCRIBE ch...          one confirmation per channel
//                            ([subscribe, ch, count] as a push frame under
//                            RESP3, as an array under RESP2)
//   QUIT                     +OK, then the connection is closed
//   anything else            -ERR unknown command '<name>'
//
// Command names are matched without regard to case. Everything runs on one
// thread of the server's own with plain POSIX sockets; the handler runs on
// that thread, one command at a time, in order of arrival per connection,
// with no lock held, so it may call any method of the server.
//
// Thread-safe: every method may be called from any thread. The destructor
// stops the thread, closes every socket and removes the Unix socket file.
//
//   auto fake = FakeRedis::StartTcp();
//   ASSERT_TRUE(fake.ok()) << fake.error().Message();
//   (*fake)->SetHandler([](size_t conn, const FakeRedis::Args& cmd) {
//     if (cmd[0] == "hello") return FakeRedis::Action::Error("ERR unknown command 'hello'");
//     if (cmd[0] == "ping" && conn == 0) return FakeRedis::Action::Silent();
//     return FakeRedis::Action::Default().Before(FakeRedis::Push({"message", "blackhole", "x"}));
//   });
//   ... client dials (*fake)->Address() ...
//   ASSERT_TRUE((*fake)->WaitForCommands(3));

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace moatline::testsupport {

class FakeRedis {
 public:
  using Args = std::vector<std::string>;

  // What the server does with one command, in this order: write `before`,
  // then the answer (nothing, raw bytes, or the built-in answer), then
  // `after`, all in one write; then keep the connection, or close it once
  // everything queued is written (FIN), or reset it (RST on TCP; a plain
  // close on a Unix socket). Once a connection is to be closed, commands
  // it already sent are neither recorded nor answered.
  struct Action {
    enum class Answer { kBuiltin, kRaw, kNone };
    enum class End { kKeep, kClose, kReset };

    std::string before;
    Answer answer = Answer::kBuiltin;
    std::string raw;
    std::string after;
    End end = End::kKeep;

    // The built-in answer.
    static Action Default() { return {}; }
    // `bytes` exactly as given, e.g. "+OK\r\n" or a push frame and a reply.
    static Action Reply(std::string bytes);
    // The error reply "-<text>\r\n".
    static Action Error(std::string_view text);
    // No answer at all: the command stays unanswered.
    static Action Silent();
    // No answer; the connection is closed (FIN).
    static Action Close();
    // No answer; the connection is reset (RST).
    static Action Reset();

    // Raw bytes written before / after the answer (push frames, junk).
    Action Before(std::string bytes) &&;
    Action After(std::string bytes) &&;
    // Closes (FIN) or resets (RST) the connection after the answer. Bytes
    // written just before a reset may be lost to the peer.
    Action ThenClose() &&;
    Action ThenReset() &&;
  };

  using Handler = std::function<Action(size_t conn, const Args& command)>;

  struct Received {
    size_t conn;
    Args command;
  };

  // Listens on 127.0.0.1 at a port the kernel chooses.
  static Result<std::unique_ptr<FakeRedis>> StartTcp();
  // Listens on a Unix-domain socket at `path` (replacing a stale socket
  // file there); the file is removed again by the destructor.
  static Result<std::unique_ptr<FakeRedis>> StartUnix(const std::string& path);

  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  // "127.0.0.1:<port>", or the socket path: what a client is given to dial.
  std::string Address() const;
  // The TCP port; 0 for a Unix socket.
  uint16_t Port() const { return port_; }

  // Replaces the handler; an empty one restores the built-in answers.
  // Takes effect from the next command.
  void SetHandler(Handler handler);

  // Connections accepted so far.
  size_t ConnectionCount() const;
  // Every command received so far, in order of arrival.
  std::vector<Received> AllCommands() const;
  // The commands received on connection `conn`, in order.
  std::vector<Args> Commands(size_t conn) const;
  size_t CommandCount() const;
  // Inputs that were not RESP: the connection was closed at once.
  size_t BadInputCount() const;
  // False once the connection was closed, by either side.
  bool IsOpen(size_t conn) const;

  // Bounded waits: true as soon as the condition holds, false after `timeout`.
  bool WaitForCommands(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool WaitForClosed(size_t conn, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Queues raw bytes for connection `conn` (e.g. a push frame); written as
  // soon as the socket takes them. False when there is no such connection
  // or it is closed or closing.
  bool Send(size_t conn, std::string bytes);
  // Closes connection `conn` once its queued bytes are written, or resets
  // it dropping them. Done by the server thread right after the call
  // returns; WaitForClosed() tells when it is done.
  void Close(size_t conn, bool reset = false);
  // Close() for every open connection, as a restarting server does.
  void CloseAll(bool reset = false);

  // Wire helpers for scripts.
  // "$<len>\r\n<s>\r\n".
  static std::string Bulk(std::string_view s);
  // An array / push frame of bulk strings: "*3\r\n$7\r\nmessage\r\n...".
  static std::string Array(std::initializer_list<std::string_view> items);
  static std::string Push(std::initializer_list<std::string_view> items);

 private:
  struct Conn;

  FakeRedis() = default;
  Status listen(int family, const std::string& path);
  void run();
  void wake();
  void acceptAll();
  void readFrom(size_t index);
  void flush(Conn& c);
  void closeConn(Conn& c, bool reset);
  Action builtin(Conn& c, const Args& command);
  void apply(Conn& c, Action action);
  template <class Pred>
  bool waitFor(std::chrono::milliseconds timeout, Pred pred);

  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  uint16_t port_ = 0;
  std::string path_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<Received> received_;
  size_t badInput_ = 0;
  std::thread thread_;
};

}  // namespace moatline::testsupport
