#pragma once

// TCP name lookups that take no descriptor of the process.
//
// getaddrinfo opens files (/etc/hosts, the resolver's configuration) and
// sockets (DNS, nscd). Run on a thread that shares the process's descriptor
// table, as Asio's resolver thread does, it competes with the accept loop for
// the last free descriptors and loses whenever idle connections have taken
// them all: a Redis server named by host name could then not be reached again.
// Here each lookup runs on a short-lived thread that first gives itself a
// private copy of the descriptor table and closes everything in that copy but
// the standard streams: a lookup always has descriptors to spare, and the
// process's own are neither used nor kept open by it. As on Asio's resolver
// thread, lookups run one after another.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace moatline::runtime {

using LookupDone = std::function<void(std::error_code, std::vector<asio::ip::tcp::endpoint>)>;

// Looks up `host` and `service` for TCP, as asio::ip::tcp::resolver's
// async_resolve(host, service, {}) does: any address family, the same
// errors (asio::error::host_not_found and the like), the IPv4 and IPv6
// results in getaddrinfo's order. `done` runs on `io`'s thread, and until it
// has, the lookup counts as work of `io` (run() does not return); when `io`
// is destroyed first, `done` never runs and is destroyed with `io`. A lookup
// cannot be cancelled: bound the wait for it on the caller's side.
// Thread-safe.
void LookUpTcp(asio::io_context& io, std::string host, std::string service, LookupDone done);

}  // namespace moatline::runtime
