#include "support/http.hpp"

// The curl headers supply types and constants only: every libcurl function
// is reached through the table below, so the program does not link libcurl.
#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

#include "support/gofmt.hpp"
#include "support/text.hpp"
#include "support/trace.hpp"

namespace vantorel::http {
namespace {

// ---- libcurl, loaded on first use ----------------------------------------

/// libcurl and the ~30 libraries it pulls in (TLS, Kerberos, LDAP, ...) cost
/// a command that never touches the network more than the command itself,
/// so the library is opened with dlopen when the first request needs it.
struct CurlApi {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_version_info) versionInfo = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_reset) easyReset = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&::curl_mime_init) mimeInit = nullptr;
  decltype(&::curl_mime_free) mimeFree = nullptr;
  decltype(&::curl_mime_addpart) mimeAddpart = nullptr;
  decltype(&::curl_mime_name) mimeName = nullptr;
  decltype(&::curl_mime_data) mimeData = nullptr;
  decltype(&::curl_mime_filename) mimeFilename = nullptr;
  decltype(&::curl_mime_type) mimeType = nullptr;
  decltype(&::curl_share_init) shareInit = nullptr;
  decltype(&::curl_share_setopt) shareSetopt = nullptr;
  decltype(&::curl_share_cleanup) shareCleanup = nullptr;

  /// Empty when the library is usable; otherwise why it is not.
  std::string error;
  /// libcurl's built-in CA directory when it can stand in for the CA bundle.
  std::string caPath;

  /// curl_easy_setopt is variadic: only the argument types it reads may
  /// pass (an int where it reads a long is undefined behaviour).
  template <class T>
  CURLcode set(CURL* h, CURLoption option, T value) const {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T> ||
                      std::is_null_pointer_v<T>,
                  "libcurl options take a long, a curl_off_t or a pointer");
    if constexpr (std::is_null_pointer_v<T>) {
      return easySetopt(h, option, static_cast<void*>(nullptr));
    } else {
      return easySetopt(h, option, value);
    }
  }
};

/// OpenSSL parses the whole CA bundle (~140 certificates, tens of
/// milliseconds) for every TLS context, while a hashed CA directory costs a
/// file lookup per certificate actually needed. Use libcurl's own directory
/// in place of its bundle when it was built with one and it exists.
std::string bundleReplacement(const CurlApi& api) {
  const curl_version_info_data* info = api.versionInfo(CURLVERSION_NOW);
  if (info == nullptr || info->age < CURLVERSION_SEVENTH || info->capath == nullptr || *info->capath == '\0')
    return {};
  struct stat st {};
  if (::stat(info->capath, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return info->capath;
}

void loadCurl(CurlApi& api) {
  // Lazy binding: of the thousands of symbols libcurl and its dependencies
  // import, a run calls a few hundred; binding them all up front costs about
  // as much as the request itself.
  void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    api.error = std::string("cannot load libcurl: ") + (why != nullptr ? why : "unknown error");
    return;
  }
  // The library stays loaded for the rest of the process: TLS libraries
  // register exit handlers that must find their code.
  const char* missing = nullptr;
  auto resolve = [&](auto& fn, const char* name) {
    void* symbol = ::dlsym(lib, name);
    if (symbol == nullptr && missing == nullptr) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol);
  };
  resolve(api.globalInit, "curl_global_init");
  resolve(api.versionInfo, "curl_version_info");
  resolve(api.easyInit, "curl_easy_init");
  resolve(api.easyCleanup, "curl_easy_cleanup");
  resolve(api.easyReset, "curl_easy_reset");
  resolve(api.easySetopt, "curl_easy_setopt");
  resolve(api.easyPerform, "curl_easy_perform");
  resolve(api.easyGetinfo, "curl_easy_getinfo");
  resolve(api.easyStrerror, "curl_easy_strerror");
  resolve(api.slistAppend, "curl_slist_append");
  resolve(api.slistFreeAll, "curl_slist_free_all");
  resolve(api.mimeInit, "curl_mime_init");
  resolve(api.mimeFree, "curl_mime_free");
  resolve(api.mimeAddpart, "curl_mime_addpart");
  resolve(api.mimeName, "curl_mime_name");
  resolve(api.mimeData, "curl_mime_data");
  resolve(api.mimeFilename, "curl_mime_filename");
  resolve(api.mimeType, "curl_mime_type");
  resolve(api.shareInit, "curl_share_init");
  resolve(api.shareSetopt, "curl_share_setopt");
  resolve(api.shareCleanup, "curl_share_cleanup");
  if (missing != nullptr) {
    api.error = std::string("cannot load libcurl: missing ") + missing;
    return;
  }
  if (CURLcode code = api.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    api.error = std::string("cannot initialise libcurl: ") + api.easyStrerror(code);
    return;
  }
  api.caPath = bundleReplacement(api);
}

/// The loaded library; check `error` before calling anything.
const CurlApi& curl() {
  static CurlApi api;
  static std::once_flag once;
  std::call_once(once, [] { loadCurl(api); });
  return api;
}

// ---- RAII owners for libcurl objects -------------------------------------
// Only ever created after curl() loaded the library.

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easyCleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slistFreeAll(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl().mimeFree(m); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl().shareCleanup(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

/// A header list that stays valid across appends (curl_slist_append returns
/// null on allocation failure and leaves the old list alone).
class Slist {
 public:
  bool append(const std::string& line) {
    curl_slist* next = curl().slistAppend(list_.get(), line.c_str());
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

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

// ---- per-transfer state handed to libcurl callbacks ----------------------

/// A large body buffer, reserved from Content-Length, is filled front to
/// back. Touching it page by page costs a fault per 4 KiB (~12,000 for a
/// 50 MB answer, more than copying it), so ask for transparent huge pages
/// under it and map it a few MiB ahead of the writer in one call each time.
/// Only what has arrived, plus that step, is mapped: a server announcing
/// more than it sends costs no memory. Hints only; a kernel without either
/// feature faults the pages in as before.
class BodyPrefault {
 public:
  void reserved(std::string& body) {
    if (body.capacity() < kMinimum) return;
    const auto [begin, end] = alignedInside(body.data(), body.capacity());
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    active_ = true;
  }
  /// Before `incoming` more bytes are appended to `body`.
  void ahead(std::string& body, std::size_t incoming) {
#ifdef MADV_POPULATE_WRITE
    if (!active_ || body.size() + incoming <= mapped_) return;
    const std::size_t upto = std::min(body.capacity(), body.size() + incoming + kStep);
    const auto first = reinterpret_cast<std::uintptr_t>(body.data() + mapped_) & ~(kPage - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(body.data() + upto) & ~(kPage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    mapped_ = upto;
#else
    (void)body;
    (void)incoming;
#endif
  }

 private:
  static constexpr std::uintptr_t kPage = 4096;
  static constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  static constexpr std::size_t kMinimum = 2 * kHuge;
  static constexpr std::size_t kStep = 4 * kHuge;

  static std::pair<std::uintptr_t, std::uintptr_t> alignedInside(char* data, std::size_t size) {
    return {(reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1),
            (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1)};
  }

  bool active_ = false;
  std::size_t mapped_ = 0;
};

struct Transfer {
  std::size_t maxBytes = 0;
  Response response;
  std::optional<std::size_t> contentLength;
  bool reserved = false;
  BodyPrefault prefault;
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
  if (text::equalFoldASCII(name, "Content-Length")) {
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
      t->prefault.reserved(body);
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
  t->prefault.ahead(body, n);
  body.append(data, n);
  return n;
}

/// Whether the reader still has bytes once the announced length has been
/// sent (a file that grew since its size was taken): sending a prefix would
/// store a truncated object as a success, so the request fails the way Go's
/// does, with the body's whole length (counted up to a bound).
bool bodyOverruns(Transfer& t) {
  constexpr int64_t kCountLimit = int64_t{64} << 20;
  char probe[4096];
  int64_t extra = 0;
  while (extra < kCountLimit) {
    auto got = (*t.reader)(probe, sizeof probe);
    if (!got) {
      t.uploadError = std::move(got.error());
      return true;
    }
    if (*got == 0) break;
    extra += static_cast<int64_t>(std::min(*got, sizeof probe));
  }
  if (extra == 0) return false;
  t.uploadError = Error{"http: ContentLength=" + std::to_string(t.uploadLength) + " with Body length " +
                        std::to_string(t.uploadLength + extra)};
  return true;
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
  if (t->uploaded == t->uploadLength && bodyOverruns(*t)) return CURL_READFUNC_ABORT;
  return *got;
}

/// curl_easy_strerror names the class of failure, the error buffer the
/// particulars. Some libcurl versions end the buffer with the class name
/// again ("... after 0 ms: Couldn't connect to server") where the system's
/// reason ("Connection refused") is what a user needs, so put that back.
std::string describe(CURLcode code, const char* errorBuffer, long osErrno) {
  std::string cause = curl().easyStrerror(code);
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
  std::once_flag shareOnce;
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

  /// The share object, made by the first request (libcurl is loaded by then);
  /// null if libcurl could not make one, which only costs the sharing.
  CURLSH* shareHandle(const CurlApi& c) {
    std::call_once(shareOnce, [&] {
      share.reset(c.shareInit());
      if (CURLSH* sh = share.get()) {
        c.shareSetopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock);
        c.shareSetopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        c.shareSetopt(sh, CURLSHOPT_USERDATA, this);
        c.shareSetopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        c.shareSetopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      }
    });
    return share.get();
  }

  EasyPtr acquire(const CurlApi& c) {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        EasyPtr h = std::move(idle.back());
        idle.pop_back();
        c.easyReset(h.get());
        return h;
      }
    }
    return EasyPtr(c.easyInit());
  }

  void release(EasyPtr h) {
    std::lock_guard guard(poolMutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

void globalInit() { curl(); }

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

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  if (const char* f = envOrNull("SSL_CERT_FILE")) shared_->caFile = f;
  if (const char* d = envOrNull("SSL_CERT_DIR")) shared_->caPath = d;
}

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
  const std::string url = escapeUnsafeUrlBytes(withQuery(request.url, request.query));
  const std::string op = titleMethod(request.method);
  auto failWith = [&](std::string_view shownUrl, std::string_view cause) {
    if (options_.hideQueryInErrors) shownUrl = shownUrl.substr(0, shownUrl.find('?'));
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

  const CurlApi& c = curl();
  if (!c.error.empty()) return failWith(url, c.error);
  EasyPtr easy = shared_->acquire(c);
  if (!easy) return failWith(url, "cannot create a libcurl handle");
  CURL* h = easy.get();

  Transfer t;
  t.maxBytes = options_.maxResponseBytes;
  t.truncate = options_.truncateResponse;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  c.set(h, CURLOPT_ERRORBUFFER, errorBuffer);
  c.set(h, CURLOPT_URL, url.c_str());
  // Sent as given: "a/../b" in a presigned path is part of what was signed.
  c.set(h, CURLOPT_PATH_AS_IS, 1L);
  c.set(h, CURLOPT_NOSIGNAL, 1L);
  c.set(h, CURLOPT_SHARE, shared_->shareHandle(c));
  c.set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.set(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.set(h, CURLOPT_MAXREDIRS, 10L);
  c.set(h, CURLOPT_USERAGENT, "vantorel-cli/" VANTOREL_VERSION);
  c.set(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Go's default dialer gives up connecting after 30 s; never wait longer
  // than the overall limit either.
  constexpr long kConnectLimitMs = 30000;
  const long timeoutMs = static_cast<long>(std::max<int64_t>(0, options_.timeout.count()));
  c.set(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  c.set(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs > 0 ? std::min(timeoutMs, kConnectLimitMs) : kConnectLimitMs);
  if (options_.stallTimeout.count() > 0) {
    c.set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.set(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallTimeout.count()));
  }
  if (!shared_->caFile.empty()) {
    c.set(h, CURLOPT_CAINFO, shared_->caFile.c_str());
    if (!shared_->caPath.empty()) c.set(h, CURLOPT_CAPATH, shared_->caPath.c_str());
  } else if (!c.caPath.empty()) {
    // The same trust store as the built-in bundle, without parsing it all;
    // SSL_CERT_DIR adds its directory in front (OpenSSL reads a
    // colon-separated list). libcurl keeps a copy of the string.
    const std::string dirs = shared_->caPath.empty() ? c.caPath : shared_->caPath + ":" + c.caPath;
    c.set(h, CURLOPT_CAINFO, nullptr);
    c.set(h, CURLOPT_CAPATH, dirs.c_str());
  } else if (!shared_->caPath.empty()) {
    c.set(h, CURLOPT_CAPATH, shared_->caPath.c_str());
  }

  c.set(h, CURLOPT_HEADERFUNCTION, &onHeader);
  c.set(h, CURLOPT_HEADERDATA, &t);
  c.set(h, CURLOPT_WRITEFUNCTION, &onBody);
  c.set(h, CURLOPT_WRITEDATA, &t);

  Slist headers;
  bool ok = true;
  bool hasContentType = false;
  auto addHeader = [&](const Header& header) {
    if (text::equalFoldASCII(header.first, "Content-Type")) hasContentType = true;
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
    c.set(h, CURLOPT_UPLOAD, 1L);
    c.set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodyLength));
    // libcurl's default 64 KiB costs a read, a send and two polls per 64 KiB
    // of a file that may be gigabytes; a larger buffer cuts that eightfold
    // for a fixed half MiB of memory.
    constexpr long kUploadBufferBytes = 512L << 10;
    c.set(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    c.set(h, CURLOPT_READFUNCTION, &onRead);
    c.set(h, CURLOPT_READDATA, &t);
    if (request.method != "PUT") c.set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (!request.multipart.empty()) {
    mime.reset(c.mimeInit(h));
    if (!mime) return failWith(url, "cannot create a multipart body");
    for (const auto& part : request.multipart) {
      curl_mimepart* p = c.mimeAddpart(mime.get());
      if (p == nullptr) return failWith(url, "cannot create a multipart body");
      c.mimeName(p, part.name.c_str());
      c.mimeData(p, part.value.data(), part.value.size());
      if (!part.fileName.empty()) c.mimeFilename(p, part.fileName.c_str());
      if (!part.contentType.empty()) c.mimeType(p, part.contentType.c_str());
    }
    // Quote names the way Go's mime/multipart does (backslash escapes)
    // rather than libcurl's default percent-encoding.
    c.set(h, CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
    c.set(h, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") c.set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (!isGet && request.method != "HEAD" && (!request.body.empty() || request.method == "POST")) {
    c.set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    c.set(h, CURLOPT_POSTFIELDS, request.body.data());
    // libcurl labels every POSTFIELDS body as a form; Go sends no content
    // type unless the caller set one.
    if (!hasContentType) ok = ok && headers.append("Content-Type:");
    if (request.method != "POST") c.set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    c.set(h, CURLOPT_NOBODY, 1L);
  } else if (!isGet) {
    c.set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!ok) return failWith(url, "cannot build the request headers");
  c.set(h, CURLOPT_HTTPHEADER, headers.get());

  if (options_.beforeRequest) options_.beforeRequest(request);

  const auto start = std::chrono::steady_clock::now();
  const CURLcode code = c.easyPerform(h);
  t.response.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  // A failure after a redirect belongs to the URL that was being fetched,
  // as in Go; before any redirect keep the caller's spelling of the URL.
  std::string shownUrl = url;
  long redirects = 0;
  c.easyGetinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects > 0) {
    char* effective = nullptr;
    if (c.easyGetinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
      shownUrl = effective;
  }
  c.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  long osErrno = 0;
  c.easyGetinfo(h, CURLINFO_OS_ERRNO, &osErrno);

  // Detach the per-request pointers before the handle goes back to the pool.
  c.set(h, CURLOPT_ERRORBUFFER, nullptr);
  c.set(h, CURLOPT_HTTPHEADER, nullptr);
  c.set(h, CURLOPT_MIMEPOST, nullptr);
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
