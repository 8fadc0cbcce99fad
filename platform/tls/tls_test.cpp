#include "platform/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ssl/error.hpp>
#include <memory>

namespace moatline::tls {
namespace {

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

TEST(ClientContextTest, AsksForTls12AndAVerifiedPeer) {
  auto ctx = ClientContext::Create();
  ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
  SSL_CTX* native = (*ctx)->Native().native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_PEER);
  // No client certificate.
  EXPECT_EQ(SSL_CTX_get0_certificate(native), nullptr);
}

TEST(ClientContextTest, PreparesNamesAndAddressesDifferently) {
  auto ctx = ClientContext::Create();
  ASSERT_TRUE(ctx.ok());
  struct Case {
    const char* serverName;
    const char* sni;   // null: none sent
    const char* host;  // the name checked against the certificate, or null
    bool ip;
  };
  const Case cases[] = {
      {"redis.example.com", "redis.example.com", "redis.example.com", false},
      {"redis.example.com.", "redis.example.com", "redis.example.com", false},
      {"localhost", "localhost", "localhost", false},
      {"127.0.0.1", nullptr, nullptr, true},
      {"[::1]", nullptr, nullptr, true},
      {"::1", nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName);
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new((*ctx)->Native().native_handle()));
    ASSERT_TRUE((*ctx)->PrepareStream(ssl.get(), c.serverName).ok());
    const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    if (c.sni == nullptr) {
      EXPECT_EQ(sni, nullptr);
    } else {
      ASSERT_NE(sni, nullptr);
      EXPECT_STREQ(sni, c.sni);
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    const char* firstHost = X509_VERIFY_PARAM_get0_host(param, 0);
    if (c.host == nullptr) {
      EXPECT_EQ(firstHost, nullptr);
    } else {
      ASSERT_NE(firstHost, nullptr);
      EXPECT_STREQ(firstHost, c.host);
    }
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    EXPECT_EQ(ip != nullptr, c.ip);
    OPENSSL_free(ip);
  }
}

TEST(ClientContextTest, RefusesAnEmptyServerName) {
  auto ctx = ClientContext::Create();
  ASSERT_TRUE(ctx.ok());
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new((*ctx)->Native().native_handle()));
  for (const char* name : {"", "[]"}) {
    SCOPED_TRACE(name);
    Status s = (*ctx)->PrepareStream(ssl.get(), name);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Code(), make_error_code(Errc::kNoServerName));
    EXPECT_FALSE(IsTlsError(s.error().Code()));
  }
}

TEST(ClassifyTest, RejectedCertificateComesFromTheSslCategory) {
  std::error_code rejected(
      static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
      asio::error::get_ssl_category());
  std::error_code otherAlert(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)),
                             asio::error::get_ssl_category());
  EXPECT_TRUE(IsTlsError(rejected));
  EXPECT_TRUE(IsCertificateRejected(rejected));
  EXPECT_TRUE(IsTlsError(otherAlert));
  EXPECT_FALSE(IsCertificateRejected(otherAlert));
  // A stream cut short is an end of stream, not a TLS failure.
  EXPECT_FALSE(IsTlsError(asio::ssl::error::stream_truncated));
  EXPECT_FALSE(IsTlsError(std::error_code(ECONNRESET, std::system_category())));
  // The same number in another category is no certificate failure.
  EXPECT_FALSE(IsCertificateRejected(std::error_code(rejected.value(), std::generic_category())));
  EXPECT_EQ(HandshakeErrorText(nullptr, rejected), "tls: certificate verify failed");
  EXPECT_EQ(HandshakeErrorText(nullptr, otherAlert), "tls: wrong version number");
}

}  // namespace
}  // namespace moatline::tls
