#include "support/http.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "support/base64.hpp"
#include "support/gofmt.hpp"
#include "support/http_answer.hpp"
#include "support/http_conn.hpp"
#include "support/http_url.hpp"
#include "support/proxy_env.hpp"
#include "support/text.hpp"
#include "support/trace.hpp"

namespace vantorel::http {
namespace {

// ---- small text helpers --------------------------------------------------

/// Go's net/http names the operation with the method in title case
/// ("Get", "Post", "Delete") in its url.Error text.
std::string titleMethod(std::string_view method) {
  return std::string(method.substr(0, 1)) + text::asciiLower(method.substr(1));
}

/// Like Go's url.Error, never repeat a password embedded in the URL.
std::string redactUserinfo(std::string url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto authorityStart = scheme + 3;
  auto authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  auto at = url.rfind('@', authorityEnd);
  if (at == std::string::npos || at < authorityStart) return url;
  auto colon = url.find(':', authorityStart);
  if (colon == std::string::npos || colon > at) return url;
  url.replace(colon + 1, at - colon - 1, "***");
  return url;
}

/// RFC 7230 token characters, the only ones a header name may hold.
bool isTokenChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

/// Control characters other than tab would end the header line early and
/// let a value smuggle in further headers.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// ---- request bodies ---------------------------------------------------------

/// The content type of a file part named only by its file name, for the
/// few kinds a receiving service may care about.
std::string_view contentTypeFor(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".gif", "image/gif"},  {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},     {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".txt", "text/plain"}, {".htm", "text/html"}, {".html", "text/html"},
      {".pdf", "application/pdf"}, {".xml", "application/xml"},
  };
  for (const auto& [suffix, type] : kTypes) {
    if (fileName.size() > suffix.size() &&
        text::equalFoldASCII(fileName.substr(fileName.size() - suffix.size()), suffix))
      return type;
  }
  return {};
}

/// A quoted parameter of a part's header: quotes and backslashes escaped,
/// line breaks percent-encoded so that a name cannot start a header line.
std::string quotedParameter(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string out(24, '-');
  for (int i = 0; i < 16; ++i) out += kHex[random() & 15];
  return out;
}

std::string multipartBody(const std::vector<FormPart>& parts, const std::string& boundary) {
  std::string out;
  for (const auto& part : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quotedParameter(part.name);
    if (!part.fileName.empty()) out += "; filename=" + quotedParameter(part.fileName);
    out += "\r\n";
    std::string_view type = part.contentType;
    if (type.empty() && !part.fileName.empty()) type = contentTypeFor(part.fileName);
    if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
    out += "\r\n";
    out += part.value;
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return text::equalFoldASCII(h.first, name); });
}

void dropHeaders(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return text::equalFoldASCII(h.first, n); });
  });
}

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

/// Unread bytes are taken this much at a time.
constexpr std::size_t kReadBufferBytes = 256 << 10;
/// A streamed body goes out in pieces this large: a read, a send per half
/// MiB of a file that may be gigabytes, for a fixed half MiB of memory.
constexpr std::size_t kUploadBufferBytes = 512 << 10;
constexpr int kMaxRedirects = 10;

}  // namespace

// ---- shared state of one client ------------------------------------------

/// Idle connections, kept for the next request to the same destination.
struct HttpClient::Shared {
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mutex);
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->key() != key) continue;
      auto conn = std::move(*it);
      idle.erase(std::next(it).base());
      return conn;
    }
    return nullptr;
  }

  void give(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    if (idle.size() >= kMaxIdle) idle.erase(idle.begin());
    idle.push_back(std::move(conn));
  }
};

namespace {

/// One request on the wire: what goes out for one hop of a redirect chain.
struct Hop {
  std::string method;
  Url url;
  std::optional<proxy::Endpoint> proxy;
  Headers headers;                 ///< default then request headers, as they go out
  bool sendsBody = false;          ///< a Content-Length goes out (maybe 0)
  const std::string* body = nullptr;
  std::string contentType;         ///< added after the headers (multipart)
  const BodyReader* reader = nullptr;
  int64_t length = 0;
};

/// How one exchange ended.
struct Exchange {
  std::optional<std::string> error;  ///< the cause, when no answer came
  bool retry = false;                ///< failed on a reused connection before any answer
  long status = 0;
  Headers headers;
  std::string body;
};

class Exchanger {
 public:
  Exchanger(const ClientOptions& options, HttpClient::Shared& shared, Clock::time_point started,
            Clock::time_point deadline)
      : options_(options), shared_(shared), started_(started), deadline_(deadline) {}

  Exchange run(const Hop& hop) {
    const std::string key = connectionKey(hop.url, hop.proxy);
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> conn;
      while (attempt == 0 && (conn = shared_.take(key)) && !conn->usable()) conn.reset();
      const bool reused = conn != nullptr;
      if (!conn) {
        auto opened = Connection::open(hop.url, hop.proxy, deadline_, started_);
        if (!opened) return failed(describeOpenFailure(opened.error()));
        conn = std::move(*opened);
      }
      keep_ = false;
      Exchange result = exchange(*conn, hop, reused);
      if (keep_) shared_.give(std::move(conn));
      if (result.retry && attempt == 0) continue;
      return result;
    }
  }

 private:
  Exchange failed(std::string why, bool retry = false) {
    Exchange e;
    e.error = std::move(why);
    e.retry = retry;
    return e;
  }

  /// The deadline of the next read or write: the overall one, or sooner
  /// when a transfer that moves nothing for a while must end.
  Clock::time_point opDeadline() const {
    if (options_.stallTimeout.count() <= 0) return deadline_;
    return std::min(deadline_, Clock::now() + options_.stallTimeout);
  }

  std::string timeoutText(std::uint64_t received, std::optional<std::uint64_t> length) const {
    if (Clock::now() < deadline_ && options_.stallTimeout.count() > 0)
      return "Timeout was reached: Operation too slow. Less than 1 bytes/sec transferred the last " +
             std::to_string(options_.stallTimeout.count()) + " seconds";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    std::string text = "Timeout was reached: Operation timed out after " + std::to_string(ms) + " milliseconds with " +
                       std::to_string(received);
    if (length) text += " out of " + std::to_string(*length);
    return text + " bytes received";
  }

  std::string requestHead(const Connection& conn, const Hop& hop, bool gzip) const {
    const Url& url = hop.url;
    std::string head = hop.method + " " + (conn.viaProxy() ? url.origin() + url.target : url.target) + " HTTP/1.1\r\n";
    head += "Host: " + url.authority + "\r\n";
    if (url.hasUser && !hasHeader(hop.headers, "Authorization"))
      head += "Authorization: Basic " + base64::encode(url.user + ":" + url.password) + "\r\n";
    if (!hasHeader(hop.headers, "User-Agent")) head += "User-Agent: vantorel-cli/" VANTOREL_VERSION "\r\n";
    if (!hasHeader(hop.headers, "Accept")) head += "Accept: */*\r\n";
    if (gzip) head += "Accept-Encoding: gzip\r\n";
    if (conn.viaProxy() && hop.proxy->hasUser) head += "Proxy-Authorization: " + hop.proxy->authorization() + "\r\n";
    for (const auto& [name, value] : hop.headers) {
      // The framing is the client's own, whatever a caller's list says.
      if (text::equalFoldASCII(name, "Host") || text::equalFoldASCII(name, "Content-Length") ||
          text::equalFoldASCII(name, "Transfer-Encoding"))
        continue;
      head += name + ": " + value + "\r\n";
    }
    if (hop.reader != nullptr) {
      head += "Content-Length: " + std::to_string(hop.length) + "\r\n";
    } else if (hop.sendsBody) {
      head += "Content-Length: " + std::to_string(hop.body != nullptr ? hop.body->size() : 0) + "\r\n";
    }
    if (!hop.contentType.empty()) head += "Content-Type: " + hop.contentType + "\r\n";
    head += "\r\n";
    return head;
  }

  /// Sends everything of `data`; the error text, if it failed. Each write
  /// has the stall limit to itself, so a slow but steady peer is never cut
  /// off while one that takes nothing for that long is.
  std::optional<std::string> send(Connection& conn, std::string_view data, std::size_t& written) {
    written = 0;
    while (!data.empty()) {
      std::size_t n = 0;
      const auto ec = conn.writeSome(data, opDeadline(), n);
      if (conn.timedOut()) return timeoutText(0, std::nullopt);
      if (ec) return "Failure when sending data to the peer: " + describeSend(ec);
      written += n;
      data.remove_prefix(std::min(n, data.size()));
    }
    return std::nullopt;
  }

  /// Streams the reader's bytes; exactly `length` of them, or an error.
  std::optional<std::string> stream(Connection& conn, const Hop& hop, std::size_t& written) {
    std::unique_ptr<char[]> buffer(new char[kUploadBufferBytes]);
    int64_t sent = 0;
    while (sent < hop.length) {
      const auto room = static_cast<std::size_t>(std::min<int64_t>(kUploadBufferBytes, hop.length - sent));
      auto got = (*hop.reader)(buffer.get(), room);
      if (!got) return got.error().text;
      if (*got > room) return std::string("body reader returned more bytes than requested");
      if (*got == 0) {
        // A short body would leave the server waiting for the promised
        // Content-Length, so fail the way Go does.
        return "http: ContentLength=" + std::to_string(hop.length) + " with Body length " + std::to_string(sent);
      }
      // The last piece goes out only when nothing follows it, so that a
      // body that grew never reaches the server whole.
      if (sent + static_cast<int64_t>(*got) == hop.length) {
        if (auto overrun = bodyOverrun(hop)) return overrun;
      }
      std::size_t n = 0;
      if (auto error = send(conn, std::string_view(buffer.get(), *got), n)) return error;
      written += n;
      sent += static_cast<int64_t>(*got);
    }
    return std::nullopt;
  }

  /// Bytes left once the announced length is read (a file that grew):
  /// sending a prefix would store a truncated object as a success, so the
  /// request fails with the body's whole length (counted up to a bound).
  static std::optional<std::string> bodyOverrun(const Hop& hop) {
    constexpr int64_t kCountLimit = int64_t{64} << 20;
    std::vector<char> probe(64 << 10);
    int64_t extra = 0;
    while (extra < kCountLimit) {
      auto got = (*hop.reader)(probe.data(), probe.size());
      if (!got) return got.error().text;
      if (*got == 0) break;
      extra += static_cast<int64_t>(std::min(*got, probe.size()));
    }
    if (extra == 0) return std::nullopt;
    return "http: ContentLength=" + std::to_string(hop.length) + " with Body length " +
           std::to_string(hop.length + extra);
  }

  Exchange exchange(Connection& conn, const Hop& hop, bool reused) {
    const bool gzip = !hasHeader(hop.headers, "Accept-Encoding") && !hasHeader(hop.headers, "Range") &&
                      hop.method != "HEAD";
    const std::string head = requestHead(conn, hop, gzip);
    const bool replayable = hop.reader == nullptr;

    // An empty streamed body that is not empty after all fails before the
    // request goes out, as a longer one does before its last piece.
    if (hop.reader != nullptr && hop.length == 0) {
      if (auto overrun = bodyOverrun(hop)) return failed(*overrun);
    }
    std::size_t written = 0;
    std::optional<std::string> sendError;
    if (hop.body != nullptr && hop.body->size() <= (64 << 10)) {
      sendError = send(conn, head + *hop.body, written);
    } else {
      sendError = send(conn, head, written);
      if (!sendError && hop.body != nullptr) {
        std::size_t n = 0;
        sendError = send(conn, *hop.body, n);
        written += n;
      } else if (!sendError && hop.reader != nullptr) {
        std::size_t n = 0;
        sendError = stream(conn, hop, n);
        written += n;
      }
    }
    if (sendError) {
      // Nothing went out on a connection the server had closed: any request
      // whose body can be sent again may go on a fresh connection.
      return failed(*sendError, reused && written == 0 && replayable);
    }

    AnswerReader reader({.maxBody = options_.maxResponseBytes,
                         .truncate = options_.truncateResponse,
                         .head = hop.method == "HEAD",
                         .decodeGzip = gzip});
    std::unique_ptr<char[]> buffer(new char[kReadBufferBytes]);
    while (!reader.done() && !reader.failed()) {
      std::size_t got = 0;
      const auto ec = conn.readSome(buffer.get(), kReadBufferBytes, opDeadline(), got);
      if (conn.timedOut()) return failed(timeoutText(reader.bodyReceived(), reader.announcedLength()));
      if (ec) {
        return failed("Failure when receiving data from the peer: " + describeReceive(ec),
                      reused && !reader.started() && replayable && idempotent(hop.method));
      }
      if (got == 0) {
        // A kept-alive connection the server closed before answering: Go
        // sends an idempotent request again on a new connection.
        if (reused && !reader.started() && replayable && idempotent(hop.method)) return failed("", true);
        reader.eof();
        break;
      }
      reader.feed(buffer.get(), got);
    }
    if (reader.failed()) return failed(reader.error());
    if (!reader.done()) return failed("Failure when receiving data from the peer");

    Exchange result;
    result.status = reader.status();
    result.headers = std::move(reader.headers());
    result.body = std::move(reader.body());
    if (reader.reusable()) {
      conn.noteSession();
      keep_ = true;
    }
    return result;
  }

  const ClientOptions& options_;
  HttpClient::Shared& shared_;
  Clock::time_point started_;
  Clock::time_point deadline_;
  /// The connection of the last exchange may serve another request.
  bool keep_ = false;
};

}  // namespace

std::string escapeUnsafeUrlBytes(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t from = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos && scheme < url.find_first_of("/?#")) {
    from = url.find_first_of("/?#", scheme + 3);
    if (from == std::string_view::npos) return std::string(url);
  }
  std::string out(url.substr(0, from));
  out.reserve(url.size());
  for (const char ch : url.substr(from)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string withQuery(std::string url, const Params& query) {
  if (query.empty()) return url;
  if (url.find('?') == std::string::npos) {
    url += '?';
  } else if (url.back() != '?' && url.back() != '&') {
    url += '&';
  }
  url += gofmt::encodeForm(query);
  return url;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::equalFoldASCII(key, name)) return std::string_view(value);
  return std::nullopt;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

Result<Response> HttpClient::send(Request request) const {
  if (!trace::enabled()) return perform(std::move(request));
  Request shown;  // what the answer's entry names; the body goes to the transfer
  shown.method = request.method;
  shown.url = request.url;
  shown.query = request.query;
  trace::httpRequest(request, options_.defaultHeaders);
  const auto start = std::chrono::steady_clock::now();
  auto response = perform(std::move(request));
  trace::httpResponse(shown, response,
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  return response;
}

Result<Response> HttpClient::perform(Request request) const {
  if (request.method.empty()) request.method = "GET";
  std::string url = escapeUnsafeUrlBytes(withQuery(request.url, request.query));
  const std::string op = titleMethod(request.method);
  auto failWith = [&](std::string_view shownUrl, std::string_view cause) {
    if (options_.hideQueryInErrors) shownUrl = shownUrl.substr(0, shownUrl.find('?'));
    return fail(op + " \"" + redactUserinfo(std::string(shownUrl)) + "\": " + std::string(cause));
  };

  if (request.bodyReader && request.bodyLength < 0)
    return failWith(url, "a streamed body needs a known length");

  // A line break inside a value would start a new header; refuse such
  // requests the way Go does.
  for (const Headers* list : {&options_.defaultHeaders, static_cast<const Headers*>(&request.headers)}) {
    for (const auto& [name, value] : *list) {
      if (!validHeaderName(name)) return failWith(url, "net/http: invalid header field name " + gofmt::quote(name));
      if (!validHeaderValue(value)) return failWith(url, "net/http: invalid header field value for " + gofmt::quote(name));
    }
  }

  Hop hop;
  hop.method = request.method;
  hop.headers = options_.defaultHeaders;
  hop.headers.insert(hop.headers.end(), request.headers.begin(), request.headers.end());
  std::string multipart;
  if (request.bodyReader) {
    hop.reader = &request.bodyReader;
    hop.length = request.bodyLength;
  } else if (!request.multipart.empty()) {
    const std::string boundary = randomBoundary();
    multipart = multipartBody(request.multipart, boundary);
    hop.body = &multipart;
    hop.sendsBody = true;
    hop.contentType = "multipart/form-data; boundary=" + boundary;
  } else if (request.method != "GET" && request.method != "HEAD" &&
             (!request.body.empty() || request.method == "POST")) {
    hop.body = &request.body;
    hop.sendsBody = true;
  }

  if (options_.beforeRequest) options_.beforeRequest(request);

  const auto start = Clock::now();
  const auto deadline = options_.timeout.count() > 0 ? start + options_.timeout : Clock::time_point::max();
  Exchanger exchanger(options_, *shared_, start, deadline);
  const proxy::Environment proxies = proxy::fromEnvironment();
  Exchange answer;
  for (int redirects = 0;; ++redirects) {
    auto parsed = parseUrl(url);
    if (!parsed) return failWith(url, parsed.error().text);
    hop.url = std::move(*parsed);
    auto through = proxy::select(proxies, hop.url.secure, hop.url.host, hop.url.port);
    if (!through) return failWith(url, through.error().text);
    hop.proxy = std::move(*through);

    answer = exchanger.run(hop);
    if (answer.error) return failWith(url, *answer.error);

    const long s = answer.status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    const auto location = std::find_if(answer.headers.begin(), answer.headers.end(),
                                       [](const Header& h) { return text::equalFoldASCII(h.first, "Location"); });
    if (!redirect || location == answer.headers.end()) break;
    // 307 and 308 send the same request again, which a streamed body
    // cannot be (unless it is empty): like Go, the redirect itself is then
    // the answer.
    if ((s == 307 || s == 308) && hop.reader != nullptr && hop.length > 0) break;
    if (redirects == kMaxRedirects)
      return failWith(url, "Number of redirects hit maximum amount: Maximum (10) redirects followed");
    if (s == 301 || s == 302 || s == 303) {
      if ((s != 303 && hop.method == "POST") || (s == 303 && hop.method != "HEAD")) hop.method = "GET";
      hop.body = nullptr;
      hop.reader = nullptr;
      hop.sendsBody = false;
      hop.contentType.clear();
      dropHeaders(hop.headers, {"Content-Type"});
    }
    std::string next = escapeUnsafeUrlBytes(resolveReference(url, location->second));
    // Credentials stay with the host they were meant for (and its
    // subdomains), as in Go's client.
    if (auto nextUrl = parseUrl(next); nextUrl && !sameOrSubdomain(hop.url.host, nextUrl->host))
      dropHeaders(hop.headers, {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
    url = std::move(next);
  }

  Response response;
  response.status = answer.status;
  response.headers = std::move(answer.headers);
  response.body = std::move(answer.body);
  response.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (options_.afterResponse) options_.afterResponse(request, response);
  return response;
}

Result<Response> HttpClient::get(std::string url, Params query) const {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.query = std::move(query);
  return send(std::move(r));
}

Result<Response> HttpClient::postForm(std::string url, const Params& form) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  if (!form.empty()) {
    r.body = gofmt::encodeForm(form);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  return send(std::move(r));
}

Result<Response> HttpClient::postJSON(std::string url, std::string body) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return send(std::move(r));
}

Result<Response> HttpClient::postMultipart(std::string url, std::vector<FormPart> parts) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.multipart = std::move(parts);
  return send(std::move(r));
}

Result<Response> HttpClient::put(std::string url, Headers headers, BodyReader reader, int64_t length) const {
  Request r;
  r.method = "PUT";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.bodyReader = std::move(reader);
  r.bodyLength = length;
  return send(std::move(r));
}

}  // namespace vantorel::http
