#include "platform/runtime/lookup.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace moatline::runtime {

namespace {

// getaddrinfo's failures as Asio's resolver reports them.
std::error_code lookupError(int status, int savedErrno) {
  switch (status) {
    case 0:
      return {};
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:  // EAI_SYSTEM
      return std::error_code(savedErrno, asio::error::get_system_category());
  }
}

// Per io_context: the callbacks of lookups under way. They stay here, not on
// the lookup threads, so that a lookup outliving its io_context never
// destroys a callback (which may own I/O objects of that context) after the
// context is gone. A lookup thread holds only the shared state and reaches
// the context only while `io` is set.
struct Pending {
  LookupDone done;
  // A lookup under way is work of its context, as with Asio's resolver:
  // run() does not return before it has completed.
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

struct Waiting {
  std::mutex mu;
  asio::io_context* io = nullptr;
  std::map<uint64_t, Pending> callbacks;
};

class LookupService : public asio::io_context::service {
 public:
  static asio::io_context::id id;
  explicit LookupService(asio::io_context& io)
      : asio::io_context::service(io), waiting(std::make_shared<Waiting>()) {
    waiting->io = &io;
  }
  const std::shared_ptr<Waiting> waiting;

 private:
  void shutdown() override {
    std::map<uint64_t, Pending> dropped;
    {
      std::lock_guard lock(waiting->mu);
      waiting->io = nullptr;
      dropped.swap(waiting->callbacks);
    }
  }
};

asio::io_context::id LookupService::id;

std::shared_ptr<Waiting> waitingOf(asio::io_context& io) {
  return asio::use_service<LookupService>(io).waiting;
}

// Tickets are unique in the process, whichever NameLookups gave them.
std::atomic<uint64_t> nextTicket{1};

Endpoints endpointsOf(const addrinfo* list) {
  Endpoints out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint e;
    if (a->ai_addrlen > e.capacity()) continue;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    e.resize(a->ai_addrlen);
    out.push_back(e);
  }
  return out;
}

// Takes the callback of `ticket` out of its context's list; empty when it
// is not there (run or abandoned already).
LookupDone take(Waiting& waiting, uint64_t ticket) {
  std::lock_guard lock(waiting.mu);
  auto it = waiting.callbacks.find(ticket);
  if (it == waiting.callbacks.end()) return {};
  LookupDone done = std::move(it->second.done);
  waiting.callbacks.erase(it);
  return done;
}

// On the io_context's thread: hands the outcome to the callback of `ticket`.
void finish(Waiting& waiting, uint64_t ticket, std::error_code ec, Endpoints endpoints) {
  if (LookupDone done = take(waiting, ticket)) done(ec, std::move(endpoints));
}

// Hands an outcome to one caller's context, when it still exists.
void deliver(const std::shared_ptr<Waiting>& waiting, uint64_t ticket, const LookupOutcome& out) {
  std::lock_guard lock(waiting->mu);
  if (waiting->io == nullptr) return;
  asio::post(*waiting->io, [waiting, ticket, ec = out.ec, endpoints = out.endpoints]() mutable {
    finish(*waiting, ticket, ec, std::move(endpoints));
  });
}

}  // namespace

LookupOutcome SystemResolve(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  LookupOutcome out;
  // getaddrinfo runs on a thread of its own with a private descriptor
  // table that holds only the standard streams (should the kernel refuse,
  // before Linux 5.9, it shares the process's table). That thread can never
  // reach an io_context again (its wake-up descriptors are closed there), so
  // the caller, which shares the process's table, hands the outcome over.
  try {
    std::thread([&] {
      ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
      errno = 0;
      int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                 service.empty() ? nullptr : service.c_str(), &hints, &list);
      out.ec = lookupError(status, errno);
      if (status != 0) list = nullptr;
    }).join();
  } catch (const std::system_error& e) {
    out.ec = e.code();
  }
  if (list != nullptr) {
    out.endpoints = endpointsOf(list);
    ::freeaddrinfo(list);
  }
  return out;
}

struct NameLookups::Core : std::enable_shared_from_this<Core> {
  Core(Resolve r, Limits l) : resolve(std::move(r)), limits(l) {}

  using Key = std::pair<std::string, std::string>;  // host, service
  struct Waiter {
    std::shared_ptr<Waiting> waiting;
    uint64_t ticket;
  };
  struct Job {
    std::vector<Waiter> waiters;
    bool running = false;
  };

  const Resolve resolve;
  const Limits limits;
  mutable std::mutex mu;
  std::map<Key, Job> jobs;  // queued or running
  std::deque<Key> queue;    // waiting for a thread
  std::map<uint64_t, Key> keyOf;
  size_t running = 0;

  // Starts queued lookups while threads are free. Holds mu. A thread that
  // cannot be started fails its lookup, whose waiters are returned in
  // `failed` to be told outside the lock.
  void launch(std::vector<std::pair<Waiter, std::error_code>>& failed) {
    while (running < limits.maxRunning && !queue.empty()) {
      Key key = std::move(queue.front());
      queue.pop_front();
      auto it = jobs.find(key);
      if (it == jobs.end()) continue;
      it->second.running = true;
      ++running;
      try {
        std::thread([self = shared_from_this(), key] { self->run(key); }).detach();
      } catch (const std::system_error& e) {
        --running;
        for (auto& w : it->second.waiters) {
          keyOf.erase(w.ticket);
          failed.emplace_back(std::move(w), e.code());
        }
        jobs.erase(it);
      }
    }
  }

  static void tell(std::vector<std::pair<Waiter, std::error_code>>& failed) {
    for (auto& [w, ec] : failed) deliver(w.waiting, w.ticket, LookupOutcome{ec, {}});
  }

  // On a lookup thread: the lookup of `key`, then its waiters told.
  void run(const Key& key) {
    LookupOutcome out = resolve(key.first, key.second);
    std::vector<Waiter> waiters;
    std::vector<std::pair<Waiter, std::error_code>> failed;
    {
      std::lock_guard lock(mu);
      auto it = jobs.find(key);
      if (it != jobs.end()) {
        waiters = std::move(it->second.waiters);
        jobs.erase(it);
      }
      for (const auto& w : waiters) keyOf.erase(w.ticket);
      --running;
      launch(failed);
    }
    for (const auto& w : waiters) deliver(w.waiting, w.ticket, out);
    tell(failed);
  }
};

NameLookups::NameLookups(Resolve resolve) : NameLookups(std::move(resolve), Limits{}) {}

NameLookups::NameLookups(Resolve resolve, Limits limits)
    : core_(std::make_shared<Core>(std::move(resolve), limits)) {}

NameLookups::~NameLookups() = default;

uint64_t NameLookups::Start(asio::io_context& io, std::string host, std::string service,
                            LookupDone done) {
  std::shared_ptr<Waiting> waiting = waitingOf(io);
  const uint64_t ticket = nextTicket++;
  {
    std::lock_guard lock(waiting->mu);
    waiting->callbacks.emplace(ticket, Pending{std::move(done), asio::make_work_guard(io)});
  }
  Core& c = *core_;
  std::vector<std::pair<Core::Waiter, std::error_code>> failed;
  {
    std::lock_guard lock(c.mu);
    Core::Key key{std::move(host), std::move(service)};
    auto it = c.jobs.find(key);
    if (it == c.jobs.end() && c.jobs.size() >= c.limits.maxNames) {
      // Too many names at once: this one fails now, on `io` all the same.
      failed.emplace_back(Core::Waiter{waiting, ticket}, asio::error::try_again);
    } else {
      if (it == c.jobs.end()) {
        it = c.jobs.emplace(key, Core::Job{}).first;
        c.queue.push_back(key);
      }
      it->second.waiters.push_back({waiting, ticket});
      c.keyOf.emplace(ticket, std::move(key));
      c.launch(failed);
    }
  }
  Core::tell(failed);
  return ticket;
}

void NameLookups::Abandon(asio::io_context& io, uint64_t ticket) {
  take(*waitingOf(io), ticket);  // destroyed here, without running
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  auto k = c.keyOf.find(ticket);
  if (k == c.keyOf.end()) return;
  auto it = c.jobs.find(k->second);
  c.keyOf.erase(k);
  if (it == c.jobs.end()) return;
  std::erase_if(it->second.waiters, [ticket](const Core::Waiter& w) { return w.ticket == ticket; });
  if (it->second.waiters.empty() && !it->second.running) {
    std::erase(c.queue, it->first);
    c.jobs.erase(it);
  }
}

size_t NameLookups::Running() const {
  std::lock_guard lock(core_->mu);
  return core_->running;
}

NameLookups& ProcessLookups() {
  static NameLookups* lookups = new NameLookups();  // never destroyed: threads outlive main
  return *lookups;
}

uint64_t LookUpTcp(asio::io_context& io, std::string host, std::string service, LookupDone done) {
  return ProcessLookups().Start(io, std::move(host), std::move(service), std::move(done));
}

void AbandonLookup(asio::io_context& io, uint64_t ticket) { ProcessLookups().Abandon(io, ticket); }

}  // namespace moatline::runtime
