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
  uint64_t next = 0;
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

std::vector<asio::ip::tcp::endpoint> endpointsOf(const addrinfo* list) {
  std::vector<asio::ip::tcp::endpoint> out;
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

// On the io_context's thread: hands the outcome of lookup `id` to its
// callback, which is forgotten.
void finish(Waiting& waiting, uint64_t id, std::error_code ec,
            std::vector<asio::ip::tcp::endpoint> endpoints) {
  LookupDone done;
  {
    std::lock_guard lock(waiting.mu);
    auto it = waiting.callbacks.find(id);
    if (it == waiting.callbacks.end()) return;
    done = std::move(it->second.done);
    waiting.callbacks.erase(it);
  }
  done(ec, std::move(endpoints));
}

struct Job {
  std::shared_ptr<Waiting> waiting;
  uint64_t id;
  std::string host, service;
};

void lookUp(const Job& job) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::error_code ec;
  // getaddrinfo runs on a thread of its own with a private descriptor
  // table that holds only the standard streams (should the kernel refuse,
  // before Linux 5.9, it shares the process's table). That thread can never
  // reach the io_context again (its wake-up descriptors are closed there), so
  // this one, which shares the process's table, hands the outcome over.
  try {
    std::thread([&] {
      ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
      errno = 0;
      int status =
          ::getaddrinfo(job.host.empty() ? nullptr : job.host.c_str(),
                        job.service.empty() ? nullptr : job.service.c_str(), &hints, &list);
      ec = lookupError(status, errno);
      if (status != 0) list = nullptr;
    }).join();
  } catch (const std::system_error& e) {
    ec = e.code();
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (list != nullptr) {
    endpoints = endpointsOf(list);
    ::freeaddrinfo(list);
  }
  std::lock_guard lock(job.waiting->mu);
  if (job.waiting->io == nullptr) return;
  asio::post(*job.waiting->io,
             [waiting = job.waiting, id = job.id, ec, endpoints = std::move(endpoints)]() mutable {
               finish(*waiting, id, ec, std::move(endpoints));
             });
}

// The one lookup thread of the process, started with the first lookup.
// Lookups run one after another, as on Asio's resolver thread, each on a
// helper thread of its own.
class Worker {
 public:
  // Throws std::system_error when the thread cannot be started.
  void Add(Job job) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      lookUp(job);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool started_ = false;
};

Worker& worker() {
  static Worker* w = new Worker();  // never destroyed: its thread outlives main
  return *w;
}

}  // namespace

void LookUpTcp(asio::io_context& io, std::string host, std::string service, LookupDone done) {
  std::shared_ptr<Waiting> waiting = asio::use_service<LookupService>(io).waiting;
  uint64_t id;
  {
    std::lock_guard lock(waiting->mu);
    id = waiting->next++;
    waiting->callbacks.emplace(id, Pending{std::move(done), asio::make_work_guard(io)});
  }
  try {
    worker().Add(Job{waiting, id, std::move(host), std::move(service)});
  } catch (const std::system_error& e) {
    // No thread to be had: the lookup fails at once, on `io` all the same.
    asio::post(io, [waiting, id, ec = e.code()] { finish(*waiting, id, ec, {}); });
  }
}

}  // namespace moatline::runtime
