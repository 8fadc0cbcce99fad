#include "platform/runtime/read_edges.h"

#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <utility>

namespace moatline::runtime {

#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)

namespace {

using Reactor = asio::detail::epoll_reactor;
using tcp = asio::ip::tcp;

// The socket's reactor state. basic_socket keeps its implementation
// protected; a pointer to the member, formed in a derived class, reads it
// from any socket.
template <typename Socket>
struct ImplOf : Socket {
  static auto& Get(Socket& s) { return (s.*(&ImplOf::impl_)).get_implementation(); }
};

// The operation that stays queued: it completes at each edge and queues
// itself again, so the socket's read queue is never empty.
//
// It is no work of the io_context: like an idle socket, it does not keep
// run() from returning. Queued from the io_context's thread, it gives back
// the unit of work the reactor counts for it, and takes one again when it
// completes, before the scheduler counts the completion. (Queued from
// elsewhere it keeps its unit until it completes: giving it back there
// could bring the count to zero and stop the io_context.)
class EdgeOp : public asio::detail::reactor_op, public ReadEdges::State {
 public:
  EdgeOp(Reactor& reactor, asio::detail::scheduler& scheduler, int fd,
         Reactor::per_descriptor_data* data)
      : reactor_op(asio::error_code(), &EdgeOp::perform, &EdgeOp::complete),
        reactor_(reactor),
        scheduler_(scheduler),
        fd_(fd),
        data_(data) {}

  void Queue() {
    queued_ = false;
    fired_ = false;
    ec_ = asio::error_code();
    uncounted_ = scheduler_.can_dispatch();
    // The reactor first tries the operation at once ("speculatively"):
    // perform() answers "not done" then, without a system call.
    reactor_.start_op(Reactor::read_op, fd_, *data_, this, false, true);
    queued_ = true;
    if (uncounted_) scheduler_.work_finished();
  }

 private:
  static status perform(reactor_op* base) {
    auto* op = static_cast<EdgeOp*>(base);
    if (!op->queued_) return not_done;
    op->fired_ = true;
    return done;
  }

  // owner is null when the io_context is destroyed with the operation in it.
  static void complete(void* owner, asio::detail::scheduler_operation* base,
                       const asio::error_code&, std::size_t) {
    auto* op = static_cast<EdgeOp*>(base);
    if (owner != nullptr && op->uncounted_) op->scheduler_.work_started();
    op->pending = true;
    ReadEdges::Callback next = std::exchange(op->next, nullptr);
    // The work the callback counted ends with this call (never the last
    // unit: this completion still holds one).
    if (next != nullptr && owner != nullptr) op->scheduler_.work_finished();
    // Only a real edge queues it again: a cancelled operation, one the
    // reactor refused, or one of a stopped watch goes.
    if (owner != nullptr && op->fired_ && !op->ec_ && !op->stopped) {
      op->Queue();
      if (next != nullptr) next(op->nextContext, true);
      return;
    }
    op->watching = false;
    // The callee may end the watch: the operation's own hold keeps it.
    if (next != nullptr) next(op->nextContext, false);
    Release(op);
  }

 public:
  static void Release(ReadEdges::State* s) {
    if (--s->holders == 0) delete static_cast<EdgeOp*>(s);
  }
  void Count(bool start) {
    if (start) {
      scheduler_.work_started();
    } else {
      scheduler_.work_finished();
    }
  }

 private:
  Reactor& reactor_;
  asio::detail::scheduler& scheduler_;
  int fd_;
  Reactor::per_descriptor_data* data_;
  bool queued_ = false;
  bool fired_ = false;
  bool uncounted_ = false;
};

template <typename Socket>
ReadEdges::State* StartOn(Socket& sock) {
  if (!sock.is_open()) return nullptr;
  auto& impl = ImplOf<Socket>::Get(sock);
  if (impl.reactor_data_ == nullptr) return nullptr;
  auto& context = asio::query(sock.get_executor(), asio::execution::context);
  auto* op = new EdgeOp(asio::use_service<Reactor>(context),
                        asio::use_service<asio::detail::scheduler>(context), sock.native_handle(),
                        &impl.reactor_data_);
  op->holders = 2;  // the watch and the reactor
  op->watching = true;
  op->Queue();
  return op;
}

void Release(ReadEdges::State* s) { EdgeOp::Release(s); }
void CountWork(ReadEdges::State* s, bool start) { static_cast<EdgeOp*>(s)->Count(start); }

}  // namespace

bool ReadEdges::Start(tcp::socket& sock) {
  Stop();
  state_ = StartOn(sock);
  return Watching();
}

bool ReadEdges::Start(asio::local::stream_protocol::socket& sock) {
  Stop();
  state_ = StartOn(sock);
  return Watching();
}

#else

namespace {
void Release(ReadEdges::State*) {}
void CountWork(ReadEdges::State*, bool) {}
}  // namespace

bool ReadEdges::Start(asio::ip::tcp::socket&) { return false; }
bool ReadEdges::Start(asio::local::stream_protocol::socket&) { return false; }

#endif

void ReadEdges::OnNextEdge(Callback fn, void* context) {
  state_->next = fn;
  state_->nextContext = context;
  CountWork(state_, true);
}

void ReadEdges::Stop() {
  if (state_ == nullptr) return;
  // A callback never called gives its work back.
  if (std::exchange(state_->next, nullptr) != nullptr) CountWork(state_, false);
  state_->stopped = true;
  state_->watching = false;
  Release(std::exchange(state_, nullptr));
}

}  // namespace moatline::runtime
