/*
 * Turns HTTP exchanges and WebSocket messages into debug entries of the API logger. The hooks
 * httpRequest, httpResponse and frame return at once until enable() has set the shared flag; after
 * that they collect fields and hand them over in one entry. Bodies go through addBody, which picks
 * JSON, text or a bare length, while headers and form parts are assembled into JSON objects by
 * hand. Secrets are masked by the redactor that enable() installs in the logger, so the text built
 * here is still unmasked.
 */
#include "support/trace.hpp"

#include <atomic>

#include "support/json.hpp"
#include "support/redact.hpp"
#include "support/text.hpp"

namespace vantorel::trace {
namespace {

std::atomic<bool> tracing{false};

bool validText(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = text::validRuneLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

/// The longest prefix of at most `limit` bytes that splits neither a
/// UTF-8 sequence nor a known secret (whose first part would otherwise be
/// shown, the rest being cut away before it could be recognised).
std::string_view cutText(std::string_view s, std::size_t limit) {
  // Being longer than the limit is also what lets the loop below read s[end]. If cutPoint gives 4
  // for "abc课" (six bytes), s[4] is a continuation byte, so end steps back to 3 and "abc" remains.
  if (s.size() <= limit) return s;
  std::size_t end = redact::cutPoint(s, limit);
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

log::Raw headersObject(std::initializer_list<const http::Headers*> lists) {
  std::string out = "{";
  for (const http::Headers* list : lists) {
    for (const auto& [name, value] : *list) {
      // The opening brace is one byte, so a longer string means a pair has been written. A name
      // found in two lists is written twice, not merged.
      if (out.size() > 1) out += ',';
      json::appendQuoted(out, name);
      out += ':';
      json::appendQuoted(out, value);
    }
  }
  out += '}';
  return log::Raw{std::move(out)};
}

log::Raw formObject(const std::vector<http::FormPart>& parts) {
  std::string out = "{";
  for (const auto& part : parts) {
    if (out.size() > 1) out += ',';
    json::appendQuoted(out, part.name);
    out += ':';
    const std::string_view shown = cutText(part.value, kBodyLimit);
    // A value is shown only when it is whole: a file, non-text data or a cut value becomes its
    // size, such as "(20000 bytes)".
    if (part.fileName.empty() && validText(shown) && shown.size() == part.value.size()) {
      json::appendQuoted(out, shown);
    } else {
      json::appendQuoted(out, "(" + std::to_string(part.value.size()) + " bytes)");
    }
  }
  out += '}';
  return log::Raw{std::move(out)};
}

std::string fullURL(const http::Request& request) { return http::withQuery(request.url, request.query); }

}  // namespace

void enable() {
  // The redactor goes in before the level drops, so no debug entry can be written unmasked in
  // between.
  log::api().setRedactor(&redact::text);
  log::api().setLevel(log::Level::Debug);
  tracing.store(true);
}

bool enabled() { return tracing.load(std::memory_order_relaxed); }

void addBody(std::vector<log::Field>& fields, std::string_view name, std::string_view body) {
  if (body.empty()) return;
  const std::string_view shown = cutText(body, kBodyLimit);
  // Only the cut prefix is checked, so bad bytes past the limit do not matter.
  if (!validText(shown)) {
    fields.emplace_back(std::string(name) + "_bytes", static_cast<int64_t>(body.size()));
  } else if (shown.size() < body.size()) {
    fields.emplace_back(std::string(name), std::string(shown));
    fields.emplace_back(std::string(name) + "_bytes", static_cast<int64_t>(body.size()));
  } else if (json::validate(body)) {
    // Raw text enters the entry unquoted, so it must have passed validation. Cut JSON was handled
    // above as a string.
    fields.emplace_back(std::string(name), log::Raw{std::string(body)});
  } else {
    fields.emplace_back(std::string(name), std::string(body));
  }
}

void httpRequest(const http::Request& request, const http::Headers& defaultHeaders) {
  if (!enabled()) return;
  std::vector<log::Field> fields{{"method", request.method.empty() ? std::string("GET") : request.method},
                                 {"url", fullURL(request)},
                                 {"headers", headersObject({&defaultHeaders, &request.headers})}};
  // A streamed body is not read here, since that would use it up before sending; only its stated
  // length is logged.
  if (request.bodyReader) {
    fields.emplace_back("body_bytes", request.bodyLength);
  } else if (!request.multipart.empty()) {
    fields.emplace_back("form", formObject(request.multipart));
  } else {
    addBody(fields, "body", request.body);
  }
  log::api().debug("HTTP 请求", std::move(fields));
}

void httpResponse(const http::Request& request, const Result<http::Response>& response,
                  std::chrono::milliseconds elapsed) {
  if (!enabled()) return;
  // An answer's own time excludes the client's one-time set-up (loading
  // libcurl), so it matches the client's response entry.
  const auto taken = response ? response->elapsed : elapsed;
  std::vector<log::Field> fields{{"method", request.method.empty() ? std::string("GET") : request.method},
                                 {"url", fullURL(request)},
                                 {"duration_ms", static_cast<int64_t>(taken.count())}};
  if (!response) {
    fields.emplace_back("error", response.error().text);
    log::api().debug("HTTP 请求失败", std::move(fields));
    return;
  }
  fields.emplace_back("status_code", static_cast<int64_t>(response->status));
  fields.emplace_back("headers", headersObject({&response->headers}));
  addBody(fields, "body", response->body);
  log::api().debug("HTTP 响应", std::move(fields));
}

void frame(Direction direction, std::string_view data) {
  if (!enabled()) return;
  std::vector<log::Field> fields;
  addBody(fields, "data", data);
  log::api().debug(direction == Direction::Sent ? "WebSocket 发送" : "WebSocket 接收", std::move(fields));
}

}  // namespace vantorel::trace
