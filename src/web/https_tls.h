// The TLS side of the HTTPS service: the server's OpenSSL context.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "platform/error.h"

namespace kestrava::web::https {

// Sets `ctx` (a TLS server context) up for the service: TLS 1.2 with ECDHE
// and AES-GCM or ChaCha20-Poly1305 only, TLS 1.3 with OpenSSL's own suites,
// no renegotiation, no client certificates, and the PEM chain and key from
// the two files, which must match.
Error SetUpServerContext(boost::asio::ssl::context& ctx, const std::string& cert_file,
                         const std::string& key_file);

}  // namespace kestrava::web::https
