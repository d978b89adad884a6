/*
 * Takes http and https URLs apart and resolves references against a base, working on text alone
 * with no shared state. parseUrl cuts from the outside in: scheme, authority, then user info, host
 * and port, with requestTarget shaping what follows the authority. resolveReference returns a
 * string that it has not validated, so its result needs parseUrl before use. sameOrSubdomain
 * compares two bare hosts.
 */
#include "support/http_url.hpp"

#include <vector>

#include "support/text.hpp"
#include "support/percent.hpp"

namespace vantorel::http {
namespace {

constexpr const char* kBadUrl = "URL using bad/illegal format or missing URL";

/// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  // Works as a stack: a name is pushed, ".." pops the last one and "." is dropped, so "/a/b/../c"
  // becomes "/a/c". A ".." with nothing left to pop is ignored, so "/../x" becomes "/x".
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  // A path ending in a slash or a dot segment names a directory, and its result keeps a final
  // slash: "/a/b/.." becomes "/a/".
  const bool trailing = path.ends_with("/.") || path.ends_with("/..") || path.ends_with('/') || path == "." ||
                        path == "..";
  std::size_t pos = absolute ? 1 : 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
    } else if (segment != "." && !(segment.empty() && end == path.size())) {
      // Empty segments in the middle are kept, so "/a//b" stays as it is. The empty one after a
      // final slash is skipped, because `trailing` accounts for it.
      out.push_back(segment);
    }
    pos = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // With no segments left the result is already "/", and a second slash would change the path.
  if (trailing && !out.empty()) result += '/';
  return result;
}

}  // namespace

std::string Url::hostPort() const {
  // A colon in the host marks an IPv6 address, which needs brackets to set it apart from the port:
  // "::1" and "443" give "[::1]:443".
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

std::string Url::origin() const { return (secure ? "https://" : "http://") + authority; }

Result<Url> parseUrl(std::string_view url) {
  Url out;
  std::string_view rest = url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos && scheme < url.find_first_of("/?#")) {
    const std::string name = text::asciiLower(url.substr(0, scheme));
    if (name == "https") {
      out.secure = true;
    } else if (name != "http") {
      return fail("Unsupported protocol: Protocol \"" + std::string(url.substr(0, scheme)) + "\" not supported");
    }
    rest = url.substr(scheme + 3);
  } else if (url.starts_with('/')) {
    return fail(kBadUrl);
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The fragment is for the client alone and is not sent to the server.
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // The last '@' ends the user info and its first colon ends the user, so "user:p@ss@host" gives
  // the user "user", the password "p@ss" and the host "host".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    out.hasUser = true;
    std::size_t colon = userinfo.find(':');
    out.user = percent::decodeLenient(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.password = percent::decodeLenient(userinfo.substr(colon + 1));
  }
  // Spaces and control characters would break the lines built from the host, such as the CONNECT
  // request.
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail(kBadUrl);
  std::string_view host = authority;
  std::string_view port;
  // Inside brackets colons belong to the address: "[::1]:8080" gives the host "::1" and the port
  // "8080". After the bracket, nothing but a colon may follow.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(kBadUrl);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(kBadUrl);
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(kBadUrl);
  // At most five digits, which also keeps the std::stoi below within the range of int.
  if (port.size() > 5) return fail(kBadUrl);
  for (char c : port)
    if (c < '0' || c > '9') return fail(kBadUrl);
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return fail(kBadUrl);
  out.host = std::string(host);
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  out.authority = std::string(authority);
  // "example.com:" is accepted with the default port, and the dangling colon is dropped so that it
  // does not show up in origin().
  if (port.empty() && out.authority.ends_with(':')) out.authority.pop_back();
  out.target = requestTarget(tail);
  return out;
}

std::string requestTarget(std::string_view tail) {
  if (tail.empty()) return "/";
  // A request target has to begin with a slash, so "?q=1" becomes "/?q=1".
  if (tail[0] == '?') return "/" + std::string(tail);
  return std::string(tail);
}

std::string resolveReference(std::string_view base, std::string_view location) {
  if (std::size_t hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
  const std::size_t colon = location.find(':');
  // A colon marks a scheme only before the first slash or question mark, and only after a letter
  // followed by letters, digits, '+', '-' or '.'. "mailto:x" is returned unchanged, while "a/b:c"
  // goes on as a relative path.
  if (colon != std::string_view::npos && colon < location.find_first_of("/?")) {
    bool scheme = colon > 0;
    for (std::size_t i = 0; i < colon && scheme; ++i) {
      const char c = location[i];
      scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                                c == '-' || c == '.'));
    }
    if (scheme) return std::string(location);
  }
  const std::size_t schemeEnd = base.find("://");
  // A base without a scheme counts as http, as in parseUrl.
  const std::string_view scheme = schemeEnd == std::string_view::npos ? "http" : base.substr(0, schemeEnd);
  if (location.starts_with("//")) return std::string(scheme) + ":" + std::string(location);
  const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  std::size_t pathStart = base.find_first_of("/?#", authorityStart);
  if (pathStart == std::string_view::npos) pathStart = base.size();
  const std::string prefix(base.substr(0, pathStart));
  std::string_view basePath = base.substr(pathStart);
  basePath = basePath.substr(0, basePath.find_first_of("?#"));
  if (location.empty()) return prefix + std::string(basePath.empty() ? "/" : basePath) +
                               std::string(base.substr(pathStart + basePath.size()).substr(
                                   0, base.substr(pathStart + basePath.size()).find('#')));
  if (location.starts_with('?')) return prefix + std::string(basePath.empty() ? "/" : basePath) + std::string(location);
  // The query is set aside so that dot segments inside it are left alone.
  std::string_view locPath = location.substr(0, location.find('?'));
  std::string_view locQuery = location.substr(locPath.size());
  std::string merged;
  if (locPath.starts_with('/')) {
    merged = std::string(locPath);
  } else {
    // The reference replaces what follows the base's last slash: "/a/b" with "../c" merges to
    // "/a/../c", which then reduces to "/c".
    const std::size_t slash = basePath.rfind('/');
    merged = (slash == std::string_view::npos ? std::string("/") : std::string(basePath.substr(0, slash + 1))) +
             std::string(locPath);
  }
  return prefix + removeDotSegments(merged) + std::string(locQuery);
}

bool sameOrSubdomain(std::string_view fromHost, std::string_view toHost) {
  if (text::equalFoldASCII(fromHost, toHost)) return true;
  // A subdomain needs at least one character and a dot in front of the suffix. This also keeps the
  // subtractions below from wrapping around.
  if (toHost.size() <= fromHost.size() + 1) return false;
  const std::string_view suffix = toHost.substr(toHost.size() - fromHost.size());
  // The dot check keeps "badexample.com" from passing as a subdomain of "example.com". The
  // relation runs one way: from "example.com" to "api.example.com" holds, the reverse does not.
  return toHost[toHost.size() - fromHost.size() - 1] == '.' && text::equalFoldASCII(suffix, fromHost);
}

}  // namespace vantorel::http
