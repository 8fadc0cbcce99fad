#pragma once

// TLS client settings of the Redis connection (OpenSSL through Asio).
//
// One ClientContext per Redis client, built after the environment is read:
// minimum TLS 1.2 (higher versions and cipher suites as OpenSSL offers), the
// peer's certificate verified against the system's trusted authorities
// (SSL_CTX_set_default_verify_paths, so SSL_CERT_FILE / SSL_CERT_DIR are
// honoured), no client certificate. Each connection is an
// asio::ssl::stream built on Native() and prepared with PrepareStream before
// its handshake; a stream is never reused after a failure.
//
// Thread safety: a ClientContext is immutable after Create and may be shared
// by streams on any thread.

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/error.h"

namespace moatline::tls {

// Failures of this layer that are not OpenSSL's own.
enum class Errc {
  kContext = 1,   // the OpenSSL context could not be built
  kNoServerName,  // nothing to verify the certificate against (empty server name)
  kStreamSetup,   // OpenSSL refused the per-stream settings (SNI, host or IP check)
};
const std::error_category& Category();
std::error_code make_error_code(Errc e);

class ClientContext {
 public:
  // Fails with kContext when OpenSSL cannot build the context.
  static Result<std::shared_ptr<ClientContext>> Create();

  asio::ssl::context& Native() { return ctx_; }

  // Prepares a fresh stream (its SSL handle) for the server `serverName`:
  // the address text before its last ":". Brackets around an IPv6 literal
  // are dropped. An IP address is matched against the certificate's IP
  // entries and sent without server-name indication; a name is sent for
  // server-name indication and matched against the certificate's DNS names
  // (wildcards only as a whole left-most label).
  Status PrepareStream(SSL* ssl, std::string_view serverName) const;

 private:
  ClientContext();
  asio::ssl::context ctx_;
};

// True for errors raised by OpenSSL (the SSL error category): a rejected
// certificate, a failed negotiation, a protocol alert. These are never
// network errors. A stream cut short (asio::ssl::error::stream_truncated)
// is not one of them: it is an end of stream.
bool IsTlsError(std::error_code ec);

// True when the handshake failed because the server's certificate was
// rejected (untrusted, expired, or not valid for the name or address).
bool IsCertificateRejected(std::error_code ec);

// The text of a failed handshake on `ssl`: "tls: " and OpenSSL's reason,
// with the certificate check's own reason when the certificate was rejected
// ("tls: certificate verify failed: hostname mismatch").
std::string HandshakeErrorText(SSL* ssl, std::error_code ec);

}  // namespace moatline::tls

namespace std {
template <>
struct is_error_code_enum<moatline::tls::Errc> : true_type {};
}  // namespace std
