/*
 * Sets up verified TLS client connections and puts their failures into words. Create() builds a
 * context with the rules common to all streams; PrepareStream() then ties one stream to the server
 * it must reach, and has to run before that stream's handshake. If the handshake fails,
 * HandshakeErrorText() turns the error code, and the verification result kept in the SSL object,
 * into one message.
 */
#include "platform/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ssl/error.hpp>
#include <new>

namespace moatline::tls {

namespace {

class category : public std::error_category {
 public:
  const char* name() const noexcept override { return "moatline.tls"; }
  std::string message(int v) const override {
    switch (static_cast<Errc>(v)) {
      case Errc::kContext:
        return "tls: cannot create the client context";
      case Errc::kNoServerName:
        return "tls: no server name to verify the certificate against";
      case Errc::kStreamSetup:
        return "tls: cannot set the server name";
    }
    return "tls: unknown error";
  }
};

// The buffer fits the larger IPv6 form and its content is dropped; only whether the text parses
// matters. Brackets do not parse, so the caller strips them first.
bool isIpLiteral(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// Error categories compare by address, so every code must refer to this one instance.
const std::error_category& Category() {
  static const category c;
  return c;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

ClientContext::ClientContext() : ctx_(asio::ssl::context::tls_client) {}

Result<std::shared_ptr<ClientContext>> ClientContext::Create() {
  std::shared_ptr<ClientContext> c;
  try {
    // The asio constructor throws when OpenSSL gives no context; only that std::system_error
    // becomes a result, while std::bad_alloc passes through.
    c.reset(new ClientContext());
  } catch (const std::system_error& e) {
    return Error::Wrap("tls: cannot create the client context", Error::FromCode(e.code()),
                       make_error_code(Errc::kContext));
  }
  SSL_CTX* ctx = c->ctx_.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Error("tls: cannot set the minimum version", make_error_code(Errc::kContext));
  }
  // Missing default files are no failure here: the handshake then finds no
  // trusted authority and rejects the certificate.
  SSL_CTX_set_default_verify_paths(ctx);
  // Failed lookups can leave entries in the thread's OpenSSL error queue, where a later TLS call
  // could take them for its own failure.
  ERR_clear_error();
  // This checks the certificate chain only. The match with the server's name is set per stream in
  // PrepareStream(); without it, a valid certificate for another host would pass.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return c;
}

Status ClientContext::PrepareStream(SSL* ssl, std::string_view serverName) const {
  std::string name(serverName);
  // "[::1]" becomes "::1", and "[]" becomes empty and is refused below.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) return Error::FromCode(make_error_code(Errc::kNoServerName));
  if (isIpLiteral(name)) {
    // The parameters belong to `ssl` and must not be freed here. An address is matched against the
    // certificate's IP entries, and no server-name extension is sent, as that carries host names
    // only.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      ERR_clear_error();
      return Error::FromCode(make_error_code(Errc::kStreamSetup));
    }
    return {};
  }
  // A fully qualified name's trailing dot is not part of the name a
  // certificate or the server-name extension carries.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  // A pattern such as "w*.example.com" is refused, while "*.example.com" still matches one label.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The first call sets the name the certificate must match, the second the name sent to the
  // server so it can pick a certificate. Both copy the string.
  if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    ERR_clear_error();
    return Error::FromCode(make_error_code(Errc::kStreamSetup));
  }
  return {};
}

bool IsTlsError(std::error_code ec) {
  return ec && ec.category() == asio::error::get_ssl_category();
}

bool IsCertificateRejected(std::error_code ec) {
  // Asio stores OpenSSL's packed error code as the value, so library and reason are unpacked from
  // it; reason numbers are unique only within a library.
  return IsTlsError(ec) && ERR_GET_LIB(static_cast<unsigned long>(ec.value())) == ERR_LIB_SSL &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

std::string HandshakeErrorText(SSL* ssl, std::error_code ec) {
  // The reason texts exist only once OpenSSL has loaded them; a process that
  // has not built a context yet may not have.
  static const bool stringsLoaded =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) ==
      1;
  (void)stringsLoaded;
  std::string text = "tls: ";
  const char* reason =
      IsTlsError(ec) ? ERR_reason_error_string(static_cast<unsigned long>(ec.value())) : nullptr;
  // Socket errors, and TLS codes without a known reason text, fall back to the code's own message.
  text += reason != nullptr ? std::string(reason) : ec.message();
  if (IsCertificateRejected(ec) && ssl != nullptr) {
    // The error code says only that verification failed; the cause is kept in `ssl`. An expired
    // certificate gives "tls: certificate verify failed: certificate has expired".
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(v);
    }
  }
  return text;
}

}  // namespace moatline::tls
