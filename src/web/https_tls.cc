#include "web/https_tls.h"

#include <openssl/ssl.h>

#include "platform/file.h"

namespace kestrava::web::https {
namespace {

namespace ssl = boost::asio::ssl;

Error LoadCertificate(ssl::context& ctx, const std::string& cert_file,
                      const std::string& key_file) {
  // Opening the files ourselves gives the plain system error for the common
  // case of a missing or unreadable file.
  if (Error e = CheckReadable(cert_file)) return e;
  if (Error e = CheckReadable(key_file)) return e;
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(cert_file, ec);
  if (ec)
    return Error("tls: failed to load certificate chain from " + cert_file + ": " + ec.message());
  ctx.use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return Error("tls: failed to load private key from " + key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Error("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

Error SetUpServerContext(ssl::context& ctx, const std::string& cert_file,
                         const std::string& key_file) {
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.2 with forward secrecy and authenticated encryption only: the CBC
  // suites invite padding-oracle timing attacks (Lucky 13). Every browser
  // since 2016 speaks one of these; TLS 1.3 keeps OpenSSL's own suites.
  if (SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    return Error("tls: no usable TLS 1.2 cipher suite");
  }
  // Key exchange on the two elliptic curves every client offers, for TLS 1.3
  // and for TLS 1.2's ECDHE alike. The finite-field groups (ffdhe2048 up to
  // ffdhe8192) are left out: a replayed ClientHello offering only ffdhe8192
  // costs the service about a hundred times the CPU of X25519, while the
  // client computes nothing.
  if (SSL_CTX_set1_groups_list(native, "X25519:P-256") != 1) {
    return Error("tls: key exchange groups X25519 and P-256 not available");
  }
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  if (Error e = LoadCertificate(ctx, cert_file, key_file)) return e;
  return {};
}

}  // namespace kestrava::web::https
