/*
 * Decides whether a connection goes through a proxy and turns the proxy setting into an endpoint.
 * fromEnvironment collects the raw settings; select picks one by the kind of connection, asks
 * bypass about the exclusion list and then lets parse take the address apart. The resulting
 * Endpoint supplies the host and port text and the authorization value. Where parse quotes the
 * address in an error, it goes through redact first, which masks a password.
 */
#include "support/proxy_env.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <cstdlib>
#include <vector>

#include "support/base64.hpp"
#include "support/gofmt.hpp"
#include "support/text.hpp"
#include "support/percent.hpp"

namespace vantorel::proxy {

namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

/// An IP literal, with IPv4-mapped IPv6 addresses taken as IPv4 (as Go's
/// net.IP compares them).
std::optional<ip::address> parseIP(std::string_view text) {
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, addr.to_v6()));
  return addr;
}

/// Go's net.SplitHostPort: "host:port" or "[host]:port"; the host may not
/// contain a colon unless bracketed.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  // On false, host and port may already be overwritten, so they count only after true. A bare
  // "::1" fails because the part before its last colon still holds a colon.
  if (text.starts_with("[")) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return port.find(':') == std::string_view::npos;
  }
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return host.find(':') == std::string_view::npos;
}

bool inNetwork(const ip::address& addr, std::string_view cidr) {
  boost::system::error_code ec;
  std::string text(cidr);
  if (addr.is_v4()) {
    auto net = ip::make_network_v4(text, ec);
    if (ec) return false;
    return ip::network_v4(addr.to_v4(), net.prefix_length()).canonical() == net.canonical();
  }
  auto net = ip::make_network_v6(text, ec);
  if (ec) return false;
  return ip::network_v6(addr.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

bool isCIDR(std::string_view entry) {
  std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  boost::system::error_code ec;
  std::string text(entry);
  ip::make_network_v4(text, ec);
  if (!ec) return true;
  ec.clear();
  ip::make_network_v6(text, ec);
  return !ec;
}

}  // namespace

Environment fromEnvironment(const std::function<const char*(const char*)>& lookup) {
  // The upper-case name wins; an empty value counts as unset and lets the lower-case one through.
  auto any = [&](const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName}) {
      const char* v = lookup(name);
      if (v != nullptr && *v != '\0') return std::string(v);
    }
    return std::string();
  };
  return {any("HTTP_PROXY", "http_proxy"), any("HTTPS_PROXY", "https_proxy"), any("NO_PROXY", "no_proxy")};
}

Environment fromEnvironment() {
  return fromEnvironment([](const char* name) -> const char* { return std::getenv(name); });
}

std::string Endpoint::hostPort() const {
  // parse stores an IPv6 host without brackets, so they are put back here: "::1" with "80" becomes
  // "[::1]:80".
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

std::string Endpoint::authorization() const {
  if (!hasUser) return {};
  return "Basic " + base64::encode(user + ":" + password);
}

std::string redact(std::string_view raw) {
  // Errs on the side of hiding: a password holding a stray "/" or "?" still
  // counts as part of the user information here.
  std::size_t start = raw.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(raw);
  std::size_t colon = raw.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(raw);
  std::string out(raw.substr(0, colon + 1));
  out += "xxxxx";
  out += raw.substr(at);
  return out;
}

Result<Endpoint> parse(std::string_view raw) {
  auto invalid = [&](const std::string& why) -> std::unexpected<Error> {
    return fail("invalid proxy address " + gofmt::quote(redact(raw)) + ": " + why);
  };
  std::string_view rest = raw;
  if (std::size_t sep = raw.find("://"); sep != std::string_view::npos) {
    std::string scheme = text::asciiLower(raw.substr(0, sep));
    if (scheme != "http")
      return fail("unsupported proxy scheme " + gofmt::quote(scheme) + ": only http:// proxies are supported");
    rest = raw.substr(sep + 3);
  }
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return invalid("invalid character in address");
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  Endpoint out;
  // The last '@' ends the user information and the first ':' in it ends the user name: "u:p@ss@h"
  // gives user "u", password "p@ss" and host "h".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = info.find(':');
    // Decoded only after the split, so that an escaped colon, "%3A", stays part of the user name.
    auto user = percent::decode(info.substr(0, colon));
    auto password = percent::decode(colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1));
    if (!user || !password) return invalid("invalid escape in user information");
    out.hasUser = true;
    out.user = std::move(*user);
    out.password = std::move(*password);
  }

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("invalid host");
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return invalid("invalid host");
  }
  if (host.empty()) return invalid("missing host");
  // At most five digits keep the number within int for atoi; 99999 passes here and is refused by
  // the range check.
  if (port.size() > 5) return invalid("invalid port");
  for (char c : port)
    if (c < '0' || c > '9') return invalid("invalid port");
  if (!port.empty()) {
    int number = std::atoi(std::string(port).c_str());
    if (number == 0 || number > 65535) return invalid("invalid port");
  }
  out.host = std::string(host);
  out.port = port.empty() ? "80" : std::string(port);
  return out;
}

// The host is expected without brackets, and ports are compared as text. An empty host is not
// bypassed; localhost and loopback addresses are, whatever the list says.
bool bypass(std::string_view noProxy, std::string_view rawHost, std::string_view port) {
  std::string host = text::asciiLower(trim(rawHost));
  if (host.empty()) return false;
  if (host == "localhost") return true;
  auto addr = parseIP(host);
  if (addr && addr->is_loopback()) return true;

  std::size_t start = 0;
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = text::asciiLower(trim(noProxy.substr(start, comma - start)));
    // Moved on before the checks, because several of them continue. After the last entry comma
    // equals the list's size, so start passes it and the loop ends.
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (isCIDR(entry)) {
      if (addr && inNetwork(*addr, entry)) return true;
      continue;
    }
    // For an entry without a port, or a bare IPv6 address, the split fails and the whole entry is
    // the host; the empty entryPort then matches every port.
    std::string_view entryHost = entry;
    std::string_view entryPort;
    if (std::string_view h, p; splitHostPort(entry, h, p)) {
      if (h.empty()) continue;  // ":80" names no host
      entryHost = h;
      entryPort = p;
    }
    if (auto entryIP = parseIP(entryHost)) {
      if (addr && *addr == *entryIP && (entryPort.empty() || entryPort == port)) return true;
      continue;
    }
    if (entryHost.empty() || addr) continue;  // names never match IP literals
    // "foo.com" matches foo.com and its subdomains; ".foo.com" (or
    // "*.foo.com") only the subdomains.
    if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
    bool matchesItself = entryHost[0] != '.';
    // The dot is part of the suffix: "foo.com" becomes ".foo.com", which "a.foo.com" ends with and
    // "xfoo.com" does not.
    std::string suffix = matchesItself ? "." + std::string(entryHost) : std::string(entryHost);
    bool matches = host.ends_with(suffix) || (matchesItself && host == entryHost);
    if (matches && (entryPort.empty() || entryPort == port)) return true;
  }
  return false;
}

Result<std::optional<Endpoint>> select(const Environment& env, bool secure, std::string_view host,
                                       std::string_view port) {
  const std::string& raw = secure ? env.httpsProxy : env.httpProxy;
  // An empty optional means a direct connection. bypass runs before parse, so a malformed proxy
  // address is no error for a host that skips the proxy.
  if (raw.empty() || bypass(env.noProxy, host, port)) return std::optional<Endpoint>();
  auto endpoint = parse(raw);
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::optional<Endpoint>(std::move(*endpoint));
}

}  // namespace vantorel::proxy
