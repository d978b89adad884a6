#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "support/gofmt.hpp"

namespace vantorel::http {
namespace {

// ---- RAII owners for libcurl objects -------------------------------------

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

/// A header list that stays valid across appends (curl_slist_append returns
/// null on allocation failure and leaves the old list alone).
class Slist {
 public:
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_.get(), line.c_str());
    if (next == nullptr) return false;
    list_.release();
    list_.reset(next);
    return true;
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// ---- small text helpers --------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void queryEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

/// std::map already iterates keys in ascending byte order, which is the order
/// Go's url.Values.Encode produces.
std::string encodeForm(const Params& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    queryEscape(out, key);
    out += '=';
    queryEscape(out, value);
  }
  return out;
}

/// Go's net/http names the operation with the method in title case
/// ("Get", "Post", "Delete") in its url.Error text.
std::string titleMethod(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = char(out[i] - 'A' + 'a');
  return out;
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

// ---- per-transfer state handed to libcurl callbacks ----------------------

struct Transfer {
  std::size_t maxBytes = 0;
  Response response;
  std::optional<std::size_t> contentLength;
  bool reserved = false;
  bool tooLarge = false;
  bool truncate = false;
  bool truncated = false;

  const BodyReader* reader = nullptr;
  int64_t uploadLength = 0;
  int64_t uploaded = 0;
  std::optional<Error> uploadError;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A status line starts a new response (a redirect hop or an interim 1xx);
  // only the final response's headers are kept.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->contentLength.reset();
    return n;
  }
  line = trim(line);
  if (line.empty()) return n;
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    // Obsolete line folding: the line continues the previous header's value.
    t->response.headers.back().second += ' ';
    t->response.headers.back().second += trim(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = trim(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "Content-Length")) {
    std::size_t length = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc{} && ptr == value.data() + value.size()) t->contentLength = length;
  }
  t->response.headers.emplace_back(std::string(name), std::string(value));
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string& body = t->response.body;
  if (!t->reserved) {
    t->reserved = true;
    // Sizing the buffer once from Content-Length avoids repeated regrowth
    // (and touching memory twice) for large answers.
    if (t->contentLength) {
      if (*t->contentLength > t->maxBytes && !t->truncate) {
        t->tooLarge = true;
        return 0;
      }
      body.reserve(std::min(*t->contentLength, t->maxBytes));
    }
  }
  if (n > t->maxBytes - body.size()) {
    if (t->truncate) {
      body.append(data, t->maxBytes - body.size());
      t->truncated = true;
    } else {
      t->tooLarge = true;
    }
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  body.append(data, n);
  return n;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const int64_t remaining = t->uploadLength - t->uploaded;
  const size_t room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size * count), remaining));
  if (room == 0) return 0;
  auto got = (*t->reader)(buffer, room);
  if (!got) {
    t->uploadError = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  if (*got > room) {
    t->uploadError = Error{"body reader returned more bytes than requested"};
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    // The reader ended early; a short body would leave the server waiting
    // for the promised Content-Length, so fail the way Go does.
    t->uploadError = Error{"http: ContentLength=" + std::to_string(t->uploadLength) + " with Body length " +
                           std::to_string(t->uploaded)};
    return CURL_READFUNC_ABORT;
  }
  t->uploaded += static_cast<int64_t>(*got);
  return *got;
}

/// curl_easy_strerror names the class of failure, the error buffer the
/// particulars. Some libcurl versions end the buffer with the class name
/// again ("... after 0 ms: Couldn't connect to server") where the system's
/// reason ("Connection refused") is what a user needs, so put that back.
std::string describe(CURLcode code, const char* errorBuffer, long osErrno) {
  std::string cause = curl_easy_strerror(code);
  std::string detail(trim(errorBuffer));
  if (osErrno != 0) {
    const std::string repeated = ": " + cause;
    if (detail.ends_with(repeated)) {
      char buf[256];
      detail.resize(detail.size() - repeated.size());
      detail += ": ";
      detail += strerror_r(static_cast<int>(osErrno), buf, sizeof buf);
    }
  }
  if (!detail.empty() && detail != cause) {
    cause += ": ";
    cause += detail;
  }
  return cause;
}

const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

// ---- shared state of one client ------------------------------------------

/// The connection cache lives in each easy handle, and handles are pooled:
/// a request borrows an idle handle (with its open connections) or makes a
/// new one. libcurl does not support one shared connection cache used by
/// concurrent threads, so only the DNS cache and TLS sessions go into the
/// CURLSH; a parallel request then resumes the TLS session instead of paying
/// a full handshake.
struct HttpClient::Shared {
  static constexpr std::size_t kMaxIdleHandles = 8;

  // Declaration order is destruction order in reverse: idle handles let go
  // of the share first, and the share's cleanup still finds its locks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  SharePtr share;
  std::mutex poolMutex;
  std::vector<EasyPtr> idle;
  std::string caFile;
  std::string caPath;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  EasyPtr acquire() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        EasyPtr h = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(h.get());
        return h;
      }
    }
    return EasyPtr(curl_easy_init());
  }

  void release(EasyPtr h) {
    std::lock_guard guard(poolMutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string withQuery(std::string url, const Params& query) {
  if (query.empty()) return url;
  if (url.find('?') == std::string::npos) {
    url += '?';
  } else if (url.back() != '?' && url.back() != '&') {
    url += '&';
  }
  url += encodeForm(query);
  return url;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  globalInit();
  if (const char* f = envOrNull("SSL_CERT_FILE")) shared_->caFile = f;
  if (const char* d = envOrNull("SSL_CERT_DIR")) shared_->caPath = d;
  shared_->share.reset(curl_share_init());
  if (CURLSH* sh = shared_->share.get()) {
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() = default;

Result<Response> HttpClient::send(Request request) const {
  if (request.method.empty()) request.method = "GET";
  const std::string url = withQuery(request.url, request.query);
  const std::string op = titleMethod(request.method);
  auto failWith = [&](std::string_view shownUrl, std::string_view cause) {
    return fail(op + " \"" + redactUserinfo(std::string(shownUrl)) + "\": " + std::string(cause));
  };

  if (request.bodyReader && request.bodyLength < 0)
    return failWith(url, "a streamed body needs a known length");

  // libcurl would send a line break inside a value as is, starting a new
  // header; refuse such requests the way Go does.
  for (const Headers* list : {&options_.defaultHeaders, static_cast<const Headers*>(&request.headers)}) {
    for (const auto& [name, value] : *list) {
      if (!validHeaderName(name)) return failWith(url, "net/http: invalid header field name " + gofmt::quote(name));
      if (!validHeaderValue(value)) return failWith(url, "net/http: invalid header field value for " + gofmt::quote(name));
    }
  }

  EasyPtr easy = shared_->acquire();
  if (!easy) return failWith(url, "cannot create a libcurl handle");
  CURL* h = easy.get();

  Transfer t;
  t.maxBytes = options_.maxResponseBytes;
  t.truncate = options_.truncateResponse;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vantorel-cli/" VANTOREL_VERSION);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Go's default dialer gives up connecting after 30 s; never wait longer
  // than the overall limit either.
  constexpr long kConnectLimitMs = 30000;
  const long timeoutMs = static_cast<long>(std::max<int64_t>(0, options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs > 0 ? std::min(timeoutMs, kConnectLimitMs) : kConnectLimitMs);
  if (options_.stallTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallTimeout.count()));
  }
  if (!shared_->caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, shared_->caFile.c_str());
  if (!shared_->caPath.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, shared_->caPath.c_str());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  Slist headers;
  bool ok = true;
  bool hasContentType = false;
  auto addHeader = [&](const Header& header) {
    if (iequals(header.first, "Content-Type")) hasContentType = true;
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    ok = ok && headers.append(header.first + (header.second.empty() ? ";" : ": " + header.second));
  };
  for (const auto& header : options_.defaultHeaders) addHeader(header);
  for (const auto& header : request.headers) addHeader(header);
  // Without this libcurl announces large bodies with "Expect: 100-continue"
  // and stalls up to a second waiting for the server's go-ahead.
  ok = ok && headers.append("Expect:");

  MimePtr mime;
  const bool isGet = request.method == "GET";
  if (request.bodyReader) {
    t.reader = &request.bodyReader;
    t.uploadLength = request.bodyLength;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodyLength));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(h));
    if (!mime) return failWith(url, "cannot create a multipart body");
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (p == nullptr) return failWith(url, "cannot create a multipart body");
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.value.data(), part.value.size());
      if (!part.fileName.empty()) curl_mime_filename(p, part.fileName.c_str());
      if (!part.contentType.empty()) curl_mime_type(p, part.contentType.c_str());
    }
    // Quote names the way Go's mime/multipart does (backslash escapes)
    // rather than libcurl's default percent-encoding.
    curl_easy_setopt(h, CURLOPT_MIME_OPTIONS, CURLMIMEOPT_FORMESCAPE);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (!isGet && request.method != "HEAD" && (!request.body.empty() || request.method == "POST")) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // libcurl labels every POSTFIELDS body as a form; Go sends no content
    // type unless the caller set one.
    if (!hasContentType) ok = ok && headers.append("Content-Type:");
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!isGet) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!ok) return failWith(url, "cannot build the request headers");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (options_.beforeRequest) options_.beforeRequest(request);

  const auto start = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(h);
  t.response.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  // A failure after a redirect belongs to the URL that was being fetched,
  // as in Go; before any redirect keep the caller's spelling of the URL.
  std::string shownUrl = url;
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects > 0) {
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
      shownUrl = effective;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);

  // Detach the per-request pointers before the handle goes back to the pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  shared_->release(std::move(easy));

  if (t.tooLarge)
    return failWith(shownUrl, "response body exceeds " + std::to_string(options_.maxResponseBytes) + " bytes");
  if (t.uploadError) return failWith(shownUrl, t.uploadError->text);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.truncated)) {
    return failWith(shownUrl, describe(code, errorBuffer, osErrno));
  }

  if (options_.afterResponse) options_.afterResponse(request, t.response);
  return std::move(t.response);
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
    r.body = encodeForm(form);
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
