#pragma once
// Addresses as the HTTP client reads them, and where a redirect leads (pure).
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace vantorel::http {

struct Url {
  bool secure = false;
  std::string host;       ///< without brackets for IPv6 literals
  std::string port;       ///< explicit, or 80 / 443
  std::string authority;  ///< host[:port] as written (brackets kept), for Host and proxies
  std::string target;     ///< path and query as sent, at least "/"
  bool hasUser = false;
  std::string user, password;  ///< percent-decoded

  /// "host:port" ("[v6]:port"), for CONNECT and error texts.
  std::string hostPort() const;
  /// scheme://authority, the origin a connection serves.
  std::string origin() const;
};

/// Reads "http://", "https://" or a scheme-less "host/path" (taken as
/// http://). Failures read like the client's other errors.
Result<Url> parseUrl(std::string_view url);

/// The request target for what follows an address's authority: "/" when
/// nothing does, and a query alone gets the root path in front.
std::string requestTarget(std::string_view tail);

/// The absolute address of `location` (absolute, scheme-relative,
/// absolute-path, relative path or query only) seen from `base`.
std::string resolveReference(std::string_view base, std::string_view location);

/// Whether headers that carry credentials may follow a redirect from
/// `fromHost` to `toHost`: the same host or one of its subdomains.
bool sameOrSubdomain(std::string_view fromHost, std::string_view toHost);

}  // namespace vantorel::http
