#pragma once
// A small HTTP/1.1 client on Boost.Beast and OpenSSL (support/http_conn,
// support/http_answer), behaving as Go's net/http client where callers rely
// on it: proxies from the environment (support/proxy_env), redirects,
// transparent gzip, keep-alive. Transport failures are values; HTTP error
// statuses are ordinary responses. One HttpClient may be used from several
// threads at once: every request borrows an idle connection to its
// destination or opens one, and gives it back for the next request when
// the answer allows; TLS sessions are resumed across connections.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace vantorel::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;
using Params = std::map<std::string, std::string>;

/// Supplies the next bytes of a streamed body: fills up to `size` bytes of
/// `buffer` and returns how many it wrote (0 at the end), or an error.
using BodyReader = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

/// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string value;
  std::string fileName;     ///< empty: a plain field
  std::string contentType;  ///< empty: no Content-Type line on the part
};

struct Request {
  std::string method;  ///< "GET", "POST", "PUT", ...
  std::string url;     ///< without the query
  Params query;        ///< appended as a sorted, form-encoded query string
  Headers headers;     ///< added after the client's default headers
  std::string body;
  std::vector<FormPart> multipart;  ///< non-empty: multipart/form-data body
  BodyReader bodyReader;            ///< set: stream the body instead of `body`
  int64_t bodyLength = -1;          ///< length of a streamed body (Content-Length)
};

struct Response {
  long status = 0;
  Headers headers;  ///< names as received
  std::string body;
  std::chrono::milliseconds elapsed{0};

  /// First header with this name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientOptions {
  /// Overall limit for one request (connect, send, read the whole answer);
  /// zero means no limit.
  std::chrono::milliseconds timeout{30000};
  Headers defaultHeaders;
  /// Largest body the client will hold; a larger answer fails the request.
  std::size_t maxResponseBytes = std::size_t{512} << 20;
  /// Instead of failing, keep only the first maxResponseBytes bytes of an
  /// answer and stop reading it (for callers that look at a prefix at most).
  bool truncateResponse = false;
  /// Fails a transfer that moved no byte in either direction for this long;
  /// zero means never. Unlike `timeout` it never cuts off a slow but steady
  /// transfer.
  std::chrono::seconds stallTimeout{0};
  /// Error texts show every URL without its query (for addresses that carry
  /// a signature there), before and after redirects alike.
  bool hideQueryInErrors = false;
  /// Called before each request is sent (may be empty).
  std::function<void(const Request&)> beforeRequest;
  /// Called after each response that arrived (may be empty).
  std::function<void(const Request&, const Response&)> afterResponse;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends the request. Fails only when no response arrived; the error text
  /// reads like Go's: `Get "URL": <cause>` (method in title case).
  Result<Response> send(Request request) const;

  Result<Response> get(std::string url, Params query = {}) const;
  /// Form-encoded POST; an empty map sends an empty body with no Content-Type.
  Result<Response> postForm(std::string url, const Params& form) const;
  Result<Response> postJSON(std::string url, std::string body) const;
  Result<Response> postMultipart(std::string url, std::vector<FormPart> parts) const;
  /// Streams `length` bytes from `reader` as the PUT body (no chunking).
  Result<Response> put(std::string url, Headers headers, BodyReader reader, int64_t length) const;

  const ClientOptions& options() const { return options_; }

  /// Connections kept between requests (in http.cpp).
  struct Shared;

 private:
  /// send() without the trace around it.
  Result<Response> perform(Request request) const;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

/// Percent-encodes the bytes a URL may not hold (controls, space, non-ASCII,
/// `"<>\^`{|}`) after the authority, as URL parsers do; everything else,
/// "%XX" escapes included, stays as written.
std::string escapeUnsafeUrlBytes(std::string_view url);

/// Appends `query` to `url` as a form-encoded query string ("?" or "&").
std::string withQuery(std::string url, const Params& query);

}  // namespace vantorel::http
