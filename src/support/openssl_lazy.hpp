#pragma once
// OpenSSL, opened on first use where the build supports it (see
// openssl_lazy.cpp): a command that never speaks TLS itself does not pay
// for loading and relocating libssl and libcrypto at start.
#include "support/error.hpp"

namespace vantorel::openssl {

/// Makes sure libssl and libcrypto are loaded; call before the first use of
/// any OpenSSL function so that a missing library is an error, not an abort.
/// Safe to call repeatedly and from several threads.
Status load();

}  // namespace vantorel::openssl
