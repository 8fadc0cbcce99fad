#pragma once

// TCP name lookups that take no descriptor of the process, never queue
// without bound and never let one name hold up another.
//
// getaddrinfo opens files (/etc/hosts, the resolver's configuration) and
// sockets (DNS, nscd). Run on a thread that shares the process's descriptor
// table, as Asio's resolver thread does, it competes with the accept loop for
// the last free descriptors and loses whenever idle connections have taken
// them all: a Redis server named by host name could then not be reached again.
// Here each getaddrinfo runs on a short-lived thread that first gives itself
// a private copy of the descriptor table and closes everything in that copy
// but the standard streams: a lookup always has descriptors to spare, and the
// process's own are neither used nor kept open by it.
//
// The lookups of one service (NameLookups; the process has one):
//  - equal names (host and service) share one lookup: a caller asking for a
//    name already being looked up waits for that lookup's outcome;
//  - different names are looked up side by side, up to Limits::maxRunning
//    at once, so a lookup that hangs (an unanswered DNS server) holds up
//    only the callers of its own name;
//  - at most Limits::maxNames names are queued or under way; a further one
//    fails at once with asio::error::try_again;
//  - a caller that gives up abandons its lookup; a name whose every caller
//    has abandoned it is dropped before it runs.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace moatline::runtime {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;
using LookupDone = std::function<void(std::error_code, Endpoints)>;

struct LookupOutcome {
  std::error_code ec;
  Endpoints endpoints;
};

// One blocking lookup of `host` and `service` for TCP. Runs on a lookup
// thread; may take as long as it likes.
using Resolve = std::function<LookupOutcome(const std::string& host, const std::string& service)>;

// getaddrinfo as asio::ip::tcp::resolver's async_resolve(host, service, {})
// does it: any address family, the same errors (asio::error::host_not_found
// and the like), the IPv4 and IPv6 results in getaddrinfo's order; on a
// thread with a private descriptor table holding only the standard streams.
LookupOutcome SystemResolve(const std::string& host, const std::string& service);

class NameLookups {
 public:
  struct Limits {
    size_t maxNames = 64;   // names queued or under way
    size_t maxRunning = 8;  // names under way at once (one thread each)
  };

  explicit NameLookups(Resolve resolve = SystemResolve);
  NameLookups(Resolve resolve, Limits limits);
  // Lookups under way finish on their threads; their outcomes still reach
  // their contexts.
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // Looks up `host` and `service`. `done` runs on `io`'s thread, and until
  // it has, the lookup counts as work of `io` (run() does not return);
  // when `io` is destroyed first, `done` never runs and is destroyed with
  // `io`. Returns the ticket that abandons this caller's wait. Thread-safe.
  uint64_t Start(asio::io_context& io, std::string host, std::string service, LookupDone done);

  // The caller of `ticket` gives up: its `done` is destroyed at once,
  // without running, and its lookup is dropped unless it is already
  // running or another caller still waits for it. Unknown or finished
  // tickets are ignored. Thread-safe.
  void Abandon(asio::io_context& io, uint64_t ticket);

  // Lookups running now (for tests and diagnostics).
  size_t Running() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The process's lookups (SystemResolve, default limits). Never destroyed.
NameLookups& ProcessLookups();

// ProcessLookups().Start(...).
uint64_t LookUpTcp(asio::io_context& io, std::string host, std::string service, LookupDone done);
// ProcessLookups().Abandon(...).
void AbandonLookup(asio::io_context& io, uint64_t ticket);

}  // namespace moatline::runtime
