#include "platform/redis/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "platform/base/hostport.h"
#include "platform/base/text.h"
#include "platform/redis/endpoint.h"
#include "platform/redis/errors.h"
#include "platform/runtime/descriptors.h"
#include "platform/runtime/lookup.h"

namespace moatline::redis::detail {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto useNothrow = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

Error connectTimeout(const std::string& text) {
  return Error(text + ": i/o timeout", make_error_code(Errc::kConnectTimeout));
}

void setupTcp(TcpSocket& s, const Options& o) {
  std::error_code ec;
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(o.keepAlive.count());
  if (secs > 0) {
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  unsigned int userTimeout = static_cast<unsigned int>(o.tcpUserTimeout.count());
  if (userTimeout > 0) {
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout,
                 sizeof userTimeout);
  }
  s.non_blocking(true, ec);
}

// The TLS handshake on a connected socket (TCP or Unix-domain), within what
// is left of the dial time-out. The server name is the address text before
// its last ":" (for a socket path, the path); no command goes out before
// the handshake has verified the server's certificate.
template <class Socket>
asio::awaitable<Result<Stream>> tlsHandshake(Shared& sh, Socket sock, const std::string& address,
                                             asio::steady_timer& timer) {
  auto stream = std::make_unique<asio::ssl::stream<Socket>>(std::move(sock), sh.tls->Native());
  Status prepared = sh.tls->PrepareStream(stream->native_handle(), TlsServerName(address));
  if (!prepared) co_return prepared.error();
  auto h = co_await (stream->async_handshake(asio::ssl::stream_base::client, useNothrow) ||
                     timer.async_wait(useNothrow));
  if (h.index() == 1) co_return connectTimeout("tls: handshake");
  auto [hec] = std::get<0>(h);
  if (hec == asio::error::eof || hec == asio::ssl::error::stream_truncated) {
    co_return Error("tls: handshake: EOF", make_error_code(Errc::kEof));
  }
  if (tls::IsTlsError(hec)) {
    co_return Error(tls::HandshakeErrorText(stream->native_handle(), hec), hec);
  }
  if (hec) co_return Error("tls: handshake: " + ErrorCodeText(hec), hec);
  co_return Stream(std::move(stream));
}

// Name resolution cannot be cancelled once it runs: the lookup runs on a
// lookup thread (runtime::LookUpTcp, which needs no descriptor of the
// process) while this side waits on a timer that the lookup's completion
// cancels. A lookup that outlasts the deadline is abandoned: dropped if it
// has not started, left to finish otherwise.
struct Lookup {
  explicit Lookup(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  bool done = false;
  std::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<Conn>>> DialOnce(std::shared_ptr<Shared> sh,
                                                        std::string address, bool fromReserve) {
  auto spareFor = [fromReserve] {
    return fromReserve ? runtime::RedisReserve().Release() : runtime::SpareDescriptor();
  };
  asio::io_context& io = sh->io;
  asio::steady_timer timer(io);
  timer.expires_after(sh->opts.dialTimeout);

  if (!address.empty() && address[0] == '/') {
    const std::string what = "dial unix " + address;
    // Declared before the socket: a failed dial closes the socket first,
    // then gives the spare back. async_connect opens the socket as it is
    // called, in this same step of the I/O thread, so nothing else can take
    // the spare's place first.
    runtime::SpareDescriptor spare = spareFor();
    UnixSocket sock(io);
    if (address.size() >= sizeof(sockaddr_un::sun_path)) {
      co_return Error(what + ": connect: " + ErrnoText(ENAMETOOLONG),
                      std::error_code(ENAMETOOLONG, std::system_category()));
    }
    auto r =
        co_await (sock.async_connect(asio::local::stream_protocol::endpoint(address), useNothrow) ||
                  timer.async_wait(useNothrow));
    if (r.index() == 1) co_return connectTimeout(what);
    auto [ec] = std::get<0>(r);
    if (ec) co_return Error(what + ": connect: " + ErrorCodeText(ec), ec);
    sock.non_blocking(true, ec);
    if (!sh->tls) {
      co_return std::make_shared<Conn>(sh, Stream(std::move(sock)), "unix", "@", address,
                                       std::move(spare));
    }
    auto stream = co_await tlsHandshake(*sh, std::move(sock), address, timer);
    if (!stream.ok()) co_return stream.error();
    co_return std::make_shared<Conn>(sh, std::move(stream.value()), "unix", "@", address,
                                     std::move(spare));
  }

  std::string why;
  auto hp = SplitHostPort(address, &why);
  if (!hp) {
    // Like any other failure to reach the address, a malformed one is a
    // network error (retried).
    co_return Error("dial tcp: address " + address + ": " + why,
                    std::error_code(EINVAL, std::system_category()));
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::error_code aec;
  asio::ip::address ip = asio::ip::make_address(hp->host, aec);
  std::optional<uint16_t> port = ParsePort(hp->port);
  if (!aec && port) {
    endpoints.emplace_back(ip, *port);
  } else {
    auto lookup = std::make_shared<Lookup>(io);
    lookup->timer.expires_at(timer.expiry());  // the dial time-out covers the lookup too
    const uint64_t ticket = runtime::LookUpTcp(
        io, hp->host, hp->port,
        [lookup](std::error_code ec, std::vector<asio::ip::tcp::endpoint> found) {
          lookup->done = true;
          lookup->ec = ec;
          lookup->endpoints = std::move(found);
          lookup->timer.cancel();
        });
    co_await lookup->timer.async_wait(useNothrow);
    if (!lookup->done) {
      // Given up: dropped unless it runs already or another dial waits for it.
      runtime::AbandonLookup(io, ticket);
      co_return connectTimeout("dial tcp: lookup " + hp->host);
    }
    if (lookup->ec) {
      co_return Error("dial tcp: lookup " + hp->host + ": " + ErrorCodeText(lookup->ec), lookup->ec);
    }
    endpoints = std::move(lookup->endpoints);
    if (endpoints.empty()) {
      co_return Error("dial tcp: lookup " + hp->host + ": no such host",
                      asio::error::host_not_found);
    }
  }
  if (sh->opts.onResolved) {
    std::vector<asio::ip::address> found;
    found.reserve(endpoints.size());
    for (const auto& ep : endpoints) found.push_back(ep.address());
    sh->opts.onResolved(found);
  }

  // Each address in turn, all within the one dial time-out; the first
  // failure is the one reported.
  std::optional<Error> first;
  for (const auto& ep : endpoints) {
    const std::string what = "dial tcp " + endpointText(ep);
    runtime::SpareDescriptor spare = spareFor();
    TcpSocket sock(io);
    auto r = co_await (sock.async_connect(ep, useNothrow) || timer.async_wait(useNothrow));
    if (r.index() == 1) co_return connectTimeout(what);
    auto [ec] = std::get<0>(r);
    if (ec) {
      if (!first) first = Error(what + ": connect: " + ErrorCodeText(ec), ec);
      continue;
    }
    setupTcp(sock, sh->opts);
    std::string local = endpointText(sock.local_endpoint(ec));
    std::string remote = endpointText(ep);
    if (!sh->tls) {
      co_return std::make_shared<Conn>(sh, Stream(std::move(sock)), "tcp", local, remote,
                                       std::move(spare));
    }
    auto stream = co_await tlsHandshake(*sh, std::move(sock), address, timer);
    if (!stream.ok()) co_return stream.error();
    co_return std::make_shared<Conn>(sh, std::move(stream.value()), "tcp", local, remote,
                                     std::move(spare));
  }
  co_return *first;
}

}  // namespace moatline::redis::detail
