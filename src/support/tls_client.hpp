#pragma once
// The TLS side of every outgoing connection (HTTP and WebSocket): one
// client context per trust setting, and the per-connection set-up (SNI,
// the peer's name or address checked against its certificate).
//
// Trust: SSL_CERT_FILE, when set, is the CA file; SSL_CERT_DIR, when set, is
// a hashed CA directory searched first. Without SSL_CERT_FILE the system's
// hashed CA directory is searched too: a lookup per certificate actually
// needed instead of parsing the whole bundle (~140 certificates) for every
// process that speaks TLS.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "support/error.hpp"

namespace vantorel::tls {

/// Why no context could be made.
struct ContextFailure {
  enum class Kind { Library, CaFile, CaDir, SystemStore } kind;
  std::string path;    ///< the CA file or directory concerned
  std::string reason;  ///< the library's words
};

/// The client context for the SSL_CERT_FILE / SSL_CERT_DIR in effect now,
/// made on first use and shared while those stay the same (OpenSSL is
/// loaded here first). Safe from several threads.
std::expected<std::shared_ptr<boost::asio::ssl::context>, ContextFailure> clientContext();

/// Sets up a connection to `host` (a name, or an IP literal without
/// brackets): SNI for names, and the certificate must name `host`.
void prepare(SSL* ssl, const std::string& host);

/// After a failed handshake: the reason the peer's certificate was refused
/// ("self-signed certificate", a name mismatch...), or empty when the
/// certificate was not the problem.
std::string verifyFailure(SSL* ssl, const std::string& host);

}  // namespace vantorel::tls
