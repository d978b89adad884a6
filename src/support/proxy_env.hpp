#pragma once
// Which HTTP proxy a connection goes through, from the environment, with the
// rules Go programs follow (net/http.ProxyFromEnvironment):
//
//   HTTPS_PROXY / https_proxy  for secure targets (wss://, https://)
//   HTTP_PROXY  / http_proxy   for plain targets (ws://, http://)
//   NO_PROXY    / no_proxy     targets that are reached directly
//
// The upper-case name wins when both are set. "localhost" and loopback IP
// literals are never proxied. Everything here is pure apart from
// `fromEnvironment()`.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace vantorel::proxy {

/// The raw settings, as found in the environment.
struct Environment {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};

/// Reads the settings through `lookup` (a getenv-like function returning
/// nullptr for an unset name); an empty value counts as unset.
Environment fromEnvironment(const std::function<const char*(const char*)>& lookup);
/// Reads the settings from the process environment.
Environment fromEnvironment();

/// A parsed proxy address. Only plain http:// proxies are accepted.
struct Endpoint {
  std::string host;  ///< without brackets for IPv6 literals
  std::string port;  ///< explicit, or 80
  bool hasUser = false;
  std::string user;      ///< percent-decoded
  std::string password;  ///< percent-decoded; never put it in a text meant for people

  /// "host:port" ("[v6]:port"), for connecting and for error texts.
  std::string hostPort() const;
  /// The Proxy-Authorization value ("Basic ..."), empty without user
  /// information.
  std::string authorization() const;
};

/// Parses "http://[user:pass@]host[:port][/]" or the scheme-less
/// "host[:port]". Error texts show the address with the password masked.
Result<Endpoint> parse(std::string_view raw);

/// True when the target `host` (no brackets) and `port` must be reached
/// directly: loopback literals, "localhost", or a NO_PROXY entry ("*", a
/// domain matching itself and its subdomains, ".domain" matching subdomains
/// only, an IP literal or CIDR block, each optionally with ":port").
bool bypass(std::string_view noProxy, std::string_view host, std::string_view port);

/// The proxy for a target, or nullopt for a direct connection. Fails only
/// when a proxy applies and its address is unusable.
Result<std::optional<Endpoint>> select(const Environment& env, bool secure, std::string_view host,
                                       std::string_view port);

/// `raw` with the password of its user information replaced by "xxxxx".
std::string redact(std::string_view raw);

}  // namespace vantorel::proxy
