#pragma once

// Waiting for a socket's next bytes without a system call per wait.
//
// Asio registers every socket with epoll once, edge-triggered. A read that
// starts while no other read is queued on the socket first tries recv()
// (which fails with EAGAIN when the peer has sent nothing yet), and a
// readiness wait re-arms the registration with epoll_ctl(): either way one
// system call per wait that only says "not yet". A read or wait that joins
// a queue that is not empty costs nothing; it runs at the next edge.
//
// ReadEdges keeps one operation of its own queued on the socket for the
// socket's whole life. The operation completes at every edge (new bytes,
// an end of stream or an error), notes that bytes may be waiting, and
// queues itself again. With it in the queue, `async_wait(wait_read)` never
// touches epoll and runs at the next edge.
//
// The rule that keeps a wait from sleeping on bytes already there: call
// Clear() right before each read, and wait only when Pending() is false and
// that read left nothing behind. Bytes that arrive after Clear() make an
// edge, which sets Pending() again or wakes the wait. "Left nothing" is
// known from a read that failed with EAGAIN, or from the kernel's count of
// what is left (TCP_INQ, which counts a received end of stream as 1); a
// read that returned bytes, even fewer than it asked for, may have an end
// of stream behind them whose edge is already spent.
//
// The queued operation is no work of the io_context: it does not keep
// run() from returning, and edges are noted only while the io_context runs.
//
// Limits: one thread runs the socket's io_context; no other read operation
// (async_read_some) may be queued on a watched socket, since it would join
// the queue behind the watch and miss the bytes already there. Stop() must
// run before the socket closes or is destroyed (member order does this:
// declare the ReadEdges after the socket). Built on Asio's epoll reactor;
// elsewhere Start() does nothing and Pending() stays true, so callers read
// before every wait, as plain Asio would.

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

namespace moatline::runtime {

class ReadEdges {
 public:
  ReadEdges() = default;
  ~ReadEdges() { Stop(); }
  ReadEdges(const ReadEdges&) = delete;
  ReadEdges& operator=(const ReadEdges&) = delete;

  // Starts watching `sock`, open and not moved until Stop(). True when the
  // watch runs.
  bool Start(asio::ip::tcp::socket& sock);
  bool Start(asio::local::stream_protocol::socket& sock);
  bool Watching() const { return state_ != nullptr && state_->watching; }
  // True when bytes may be waiting: an edge since the last Clear(), or no
  // watch running.
  bool Pending() const { return state_ == nullptr || !state_->watching || state_->pending; }
  // Call right before a read that takes all the socket has.
  void Clear() {
    if (state_) state_->pending = false;
  }
  // Ends the watch; its operation goes when the socket closes.
  void Stop();

  // Called once: `edge` true at the next edge, false when the watch ends
  // first (its socket closed or cancelled, or the io_context destroyed);
  // the callee may destroy the watch. Counts as work of the io_context
  // until then, like a pending wait.
  using Callback = void (*)(void* context, bool edge);
  // Calls `fn(context, ...)` as above, instead of a readiness wait (which
  // would cost an operation of its own). REQUIRES: Watching(), nothing
  // unread (Pending() false), no other callback set, on the io_context's
  // thread.
  void OnNextEdge(Callback fn, void* context);

  // Held by the watch and by its queued operation, which may outlive it;
  // it goes with the last of the two.
  struct State {
    bool pending = true;
    bool watching = false;
    bool stopped = false;
    unsigned char holders = 0;
    Callback next = nullptr;
    void* nextContext = nullptr;
  };

 private:
  State* state_ = nullptr;
};

}  // namespace moatline::runtime
