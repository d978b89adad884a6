#include "support/tls_client.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <mutex>

#include "support/openssl_lazy.hpp"

namespace vantorel::tls {
namespace {

namespace ssl = boost::asio::ssl;
using error_code = boost::system::error_code;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool isDirectory(const char* path) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool isAddress(const std::string& host) {
  error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

std::expected<std::shared_ptr<ssl::context>, ContextFailure> makeContext(const std::string& file,
                                                                         const std::string& dir) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  error_code ec;
  if (!file.empty()) {
    ctx->load_verify_file(file, ec);
    if (ec) return std::unexpected(ContextFailure{ContextFailure::Kind::CaFile, file, ec.message()});
  }
  if (!dir.empty()) {
    ctx->add_verify_path(dir, ec);
    if (ec) return std::unexpected(ContextFailure{ContextFailure::Kind::CaDir, dir, ec.message()});
  }
  if (file.empty()) {
    const char* system = ::X509_get_default_cert_dir();
    if (isDirectory(system)) {
      ctx->add_verify_path(system, ec);
    } else {
      ctx->set_default_verify_paths(ec);
    }
    if (ec) return std::unexpected(ContextFailure{ContextFailure::Kind::SystemStore, "", ec.message()});
  }
  return ctx;
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, ContextFailure> clientContext() {
  if (auto loaded = openssl::load(); !loaded)
    return std::unexpected(ContextFailure{ContextFailure::Kind::Library, "", loaded.error().text});
  struct Made {
    std::mutex mutex;
    std::string file, dir;
    std::shared_ptr<ssl::context> context;
  };
  // Never destroyed: OpenSSL cleans itself up at exit before static
  // destructors would free the context.
  static Made* made = new Made;
  const std::string file = envValue("SSL_CERT_FILE");
  const std::string dir = envValue("SSL_CERT_DIR");
  std::lock_guard lock(made->mutex);
  if (made->context && file == made->file && dir == made->dir) return made->context;
  auto ctx = makeContext(file, dir);
  if (!ctx) return ctx;
  made->context = *ctx;
  made->file = file;
  made->dir = dir;
  return made->context;
}

void prepare(SSL* ssl, const std::string& host) {
  if (isAddress(host)) {
    ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), host.c_str());
  } else {
    ::SSL_set_tlsext_host_name(ssl, host.c_str());
    ::SSL_set1_host(ssl, host.c_str());
  }
}

std::string verifyFailure(SSL* ssl, const std::string& host) {
  const long result = ::SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return "no alternative certificate subject name matches target host name '" + host + "'";
  const char* text = ::X509_verify_cert_error_string(result);
  return text != nullptr ? std::string(text) : "certificate verify failed";
}

}  // namespace vantorel::tls
