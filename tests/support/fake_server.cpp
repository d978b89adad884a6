/*
 * Runs an HTTP server on its own thread and answers each request from stubs that a test registers.
 * A request passes through the pre-routing handler and a catch-all route into handle(), which
 * records it, picks a stub under the mutex and runs that stub's responder after releasing it. The
 * parsers above the classes turn raw queries, form bodies and multipart bodies into values a test
 * can compare. Stubs and recorded requests share the server's one mutex, since the test thread
 * configures and reads them while server threads use them. Destruction wakes stalled responders,
 * joins the listening thread and then reports through verify().
 */
#include "fake_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantorel::testing {
namespace {

// Header under which a multipart request's Content-Type is parked while
// cpp-httplib routes it; see the pre-routing handler below.
constexpr const char* kParkedContentType = "X-Fake-Server-Parked-Content-Type";

// ASCII only, so the result does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The size check comes first because this form of std::equal reads as many characters from b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Returns a view into the caller's text, so the result lives no longer than that text. Only blanks
// and tabs go; line ends stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is no hex digit; formDecode tests for it before it combines two
  // digits.
  return -1;
}

/// Form decoding: "+" is a space, "%XX" a byte; a malformed escape stays
/// as written so a test sees what was sent.
std::string formDecode(std::string_view s) {
  // "a+b%2Fc%4" becomes "a b/c%4": "%2F" is 2 * 16 + 15 = 47, the slash, while the last escape
  // lacks a digit and is copied through.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Skips the two digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

/// Parameters of a header value such as `form-data; name="a"; filename="b"`.
/// Quoted strings honour backslash escapes, as Go's mime package writes them.
std::map<std::string, std::string> headerParams(std::string_view value) {
  std::map<std::string, std::string> params;
  // Whatever stands before the first semicolon, such as "form-data", is not a parameter. At the
  // top of each round i is at a semicolon, or npos when none is left.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(trim(value.substr(i, eq - i)));
    // Keys are lowered so that callers can look up "boundary" or "name" however the sender spelled
    // them; values keep their case.
    std::transform(key.begin(), key.end(), key.begin(), lower);
    std::string val;
    i = eq + 1;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // Steps over the backslash so the character after it is taken literally: a\"b inside
        // quotes gives a"b, and the escaped quote does not end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        val += value[i];
      }
      // The search starts at the closing quote, so a semicolon inside the quotes stays in the
      // value: name="a;b" yields a;b.
      i = value.find(';', i);
    } else {
      std::size_t end = value.find(';', i);
      val = std::string(trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    // emplace leaves an existing key alone, so the first of two equal parameters wins.
    params.emplace(std::move(key), std::move(val));
  }
  return params;
}

}  // namespace

std::map<std::string, std::string> parseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // The rest of the text is cut off before the pair is looked at, so the continue below cannot
    // loop forever. "a=1&&b=2" gives an empty pair in the middle, which is skipped.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits at the first "=" and decodes afterwards, so "k=a=b" has the value "a=b" and an
    // encoded "%3D" never acts as a separator.
    std::size_t eq = pair.find('=');
    std::string key = formDecode(pair.substr(0, eq));
    // A key without "=" is kept with an empty value, the same as "key=".
    std::string value = eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Walks the body from delimiter to delimiter. At the top of each round pos is at the "--" of a
// delimiter; a round reads one part and moves pos to the next. Reaching the closing delimiter is
// the only way to return fields, so a body cut short gives nullopt, not the parts read so far.
std::optional<std::vector<FormField>> parseMultipart(std::string_view body, std::string_view contentType) {
  if (!istartsWith(contentType, "multipart/form-data")) return std::nullopt;
  auto params = headerParams(contentType);
  auto b = params.find("boundary");
  if (b == params.end() || b->second.empty()) return std::nullopt;
  const std::string delimiter = "--" + b->second;
  // Between parts the line break before a delimiter belongs to the delimiter, not to the content,
  // so it is searched for together with it.
  const std::string next = "\r\n" + delimiter;

  std::vector<FormField> fields;
  std::size_t pos = body.find(delimiter);
  if (pos != 0 && pos != std::string_view::npos) {
    // A preamble is allowed, but the delimiter must then start a line.
    pos = body.find(next);
    // Skips the "\r\n" that was matched, leaving pos on the dashes as the loop expects.
    if (pos != std::string_view::npos) pos += 2;
  }
  if (pos == std::string_view::npos) return std::nullopt;
  for (;;) {
    std::size_t p = pos + delimiter.size();
    // "--" right after the boundary closes the body; an epilogue after it is ignored.
    if (body.substr(p, 2) == "--") return fields;
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    if (body.substr(p, 2) != "\r\n") return std::nullopt;
    p += 2;
    std::size_t contentStart;
    std::string_view headerBlock;
    // An empty line straight after the delimiter means a part with no headers; searching for
    // "\r\n\r\n" here would run into the content instead.
    if (body.substr(p, 2) == "\r\n") {
      contentStart = p + 2;
    } else {
      std::size_t end = body.find("\r\n\r\n", p);
      if (end == std::string_view::npos) return std::nullopt;
      headerBlock = body.substr(p, end - p);
      contentStart = end + 4;
    }
    // Like Go's reader, a delimiter counts only when "--" or the line end
    // (after optional blanks) follows it.
    std::size_t contentEnd = body.find(next, contentStart);
    // With the boundary "b", a content line "--bc" also contains the delimiter text. It fails both
    // tests below, and the search goes on one character further.
    for (; contentEnd != std::string_view::npos; contentEnd = body.find(next, contentEnd + 1)) {
      std::string_view rest = body.substr(contentEnd + next.size());
      if (rest.starts_with("--")) break;
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      if (rest.starts_with("\r\n")) break;
    }
    if (contentEnd == std::string_view::npos) return std::nullopt;

    FormField field;
    field.value = std::string(body.substr(contentStart, contentEnd - contentStart));
    while (!headerBlock.empty()) {
      std::size_t eol = headerBlock.find("\r\n");
      std::string_view line = headerBlock.substr(0, eol);
      headerBlock = eol == std::string_view::npos ? std::string_view{} : headerBlock.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      std::string name(trim(line.substr(0, colon)));
      std::string value(trim(line.substr(colon + 1)));
      if (iequals(name, "Content-Disposition")) {
        auto dp = headerParams(value);
        // operator[] supplies an empty string for a missing parameter, which is how a plain field
        // ends up with an empty fileName.
        field.name = dp["name"];
        field.fileName = dp["filename"];
      } else if (iequals(name, "Content-Type")) {
        field.contentType = value;
      }
      // Comes last because it moves name and value away, which the comparisons above still need.
      field.headers.emplace_back(std::move(name), std::move(value));
    }
    fields.push_back(std::move(field));
    // contentEnd is at the "\r\n" before the delimiter; adding 2 puts pos on its dashes.
    pos = contentEnd + 2;
  }
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::vector<FormField> RecordedRequest::multipart() const {
  auto ct = header("Content-Type");
  if (!ct) return {};
  // A malformed body gives the same empty list as a missing Content-Type; call parseMultipart
  // directly to tell them apart.
  return parseMultipart(body, *ct).value_or(std::vector<FormField>{});
}

std::string RecordedRequest::describe() const {
  return method + " " + path + (rawQuery.empty() ? "" : "?" + rawQuery);
}

// ---- Stub -----------------------------------------------------------------

namespace {
Responder replyWith(int status, std::string body, std::string contentType) {
  return [status, body = std::move(body), contentType = std::move(contentType)](const httplib::Request&,
                                                                                httplib::Response& res) {
    res.status = status;
    if (contentType.empty()) {
      // Sets the body directly, since set_content would add a Content-Type header.
      res.body = body;
    } else {
      res.set_content(body, contentType);
    }
  };
}
}  // namespace

// Runs under the server's lock (from FakeServer::stub), so it must not take it.
Stub::Stub(FakeServer& server, std::string method, std::string path)
    : server_(&server), method_(std::move(method)), path_(std::move(path)), responder_(replyWith(200, "{}", "application/json")) {}

Stub& Stub::reply(int status, std::string body, std::string contentType) {
  return respond(replyWith(status, std::move(body), std::move(contentType)));
}

Stub& Stub::respond(Responder responder) {
  // Handler threads copy responder_ under this same mutex. It is not recursive, so reply() and
  // stall() come here without holding it.
  std::lock_guard guard(server_->mutex_);
  responder_ = std::move(responder);
  return *this;
}

Stub& Stub::stall() {
  FakeServer* server = server_;
  return respond([server](const httplib::Request&, httplib::Response& res) {
    // Occupies the handler thread until shutdown begins or the default limit of waitForShutdown,
    // 30 seconds, runs out. The 503 is set in both cases.
    server->waitForShutdown();
    res.status = 503;
  });
}

Stub& Stub::times(int n) {
  std::lock_guard guard(server_->mutex_);
  times_ = n;
  return *this;
}

Stub& Stub::withQuery(std::map<std::string, std::string> params) {
  std::lock_guard guard(server_->mutex_);
  query_ = std::move(params);
  return *this;
}

Stub& Stub::matching(std::function<bool(const RecordedRequest&)> predicate) {
  std::lock_guard guard(server_->mutex_);
  predicate_ = std::move(predicate);
  return *this;
}

// Called from handle() with the server's mutex held, so a predicate must not call server or stub
// members that lock it, such as requests().
bool Stub::matches(const RecordedRequest& r) const {
  if (method_ != "*" && method_ != r.method) return false;
  if (path_ != "*" && path_ != r.path) return false;
  // An unset query_ ignores the query, while an empty map set through withQuery accepts only
  // requests without parameters.
  if (query_ && *query_ != r.query) return false;
  if (predicate_ && !predicate_(r)) return false;
  return true;
}

// ---- FakeServer -----------------------------------------------------------

FakeServer::FakeServer() {
  // cpp-httplib parses multipart bodies itself and then drops the raw
  // bytes, which are what tests of an upload want to compare. Renaming the
  // Content-Type before routing keeps the body raw; handle() restores it.
  // The Request object is not const where cpp-httplib owns it.
  server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto it = req.headers.find("Content-Type");
    if (it != req.headers.end() && istartsWith(it->second, "multipart/")) {
      auto& headers = const_cast<httplib::Request&>(req).headers;
      // Copied before the erase, which destroys the string that the iterator refers to.
      std::string value = it->second;
      headers.erase(it);
      headers.emplace(kParkedContentType, std::move(value));
    }
    // Unhandled lets routing continue to the catch-all handlers below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler)
      .Options(".*", handler);
  // Writes of headers and body are separate; without NODELAY each answer
  // waits for the client's delayed ACK (40 ms).
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_max_count(100000);
  // Binding happens here and not on the thread, so port_ and url() are settled when the
  // constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "FakeServer: cannot bind a loopback port";
    // thread_ stays unstarted, which is why the destructor checks joinable().
    return;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing until the accept loop runs; wait for it so the
  // destructor can always stop the server.
  while (!server_.is_running()) std::this_thread::yield();
}

FakeServer::~FakeServer() {
  {
    std::lock_guard guard(mutex_);
    // The flag is set and announced before stop() and join(), because a stalled responder would
    // otherwise hold up the join until its limit. verify() follows the join, so late requests are
    // counted too.
    shuttingDown_ = true;
  }
  shutdown_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
  verify();
}

bool FakeServer::waitForShutdown(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The mutex is released while waiting, so other requests are still served. The predicate covers
  // spurious wake-ups and a shutdown that began before the call.
  return shutdown_cv_.wait_for(lock, limit, [this] { return shuttingDown_; });
}

Stub& FakeServer::stub(std::string method, std::string path) {
  std::lock_guard guard(mutex_);
  // The stub is live from here on, with its default reply of 200 and "{}", even before the caller
  // chains further settings.
  stubs_.push_back(Stub(*this, std::move(method), std::move(path)));
  return stubs_.back();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard guard(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void FakeServer::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  std::string_view target = req.target;
  std::size_t q = target.find('?');
  // "/a?x=1" gives the path "/a" and the raw query "x=1"; without a "?" the whole target is the
  // path.
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  r.query = parseForm(r.rawQuery);
  for (const auto& [name, value] : req.headers) {
    // Only the record gets the usual name back. A responder receives the httplib request itself,
    // where the header is still parked.
    if (name == kParkedContentType) {
      r.headers.emplace_back("Content-Type", value);
    } else {
      r.headers.emplace_back(name, value);
    }
  }
  r.body = req.body;

  Responder responder;
  {
    // Recording and choosing a stub share one lock, so concurrent requests use up stubs in the
    // order they are recorded.
    std::lock_guard guard(mutex_);
    requests_.push_back(r);
    std::string exhausted;
    for (auto& stub : stubs_) {
      if (!stub.matches(r)) continue;
      if (stub.used_ >= stub.times_) {
        exhausted = " (a stub for " + stub.method_ + " " + stub.path_ + " was already used " +
                    std::to_string(stub.used_) + " time(s))";
        // A used-up stub lets later ones try: two stubs for one path, each with times 1, answer
        // the first and second request in turn. The note matters only if no stub takes the
        // request.
        continue;
      }
      ++stub.used_;
      // Copied, so the call below needs no lock and a later respond() cannot change it midway.
      responder = stub.responder_;
      break;
    }
    if (!responder) unmatched_.push_back(r.describe() + exhausted);
  }
  if (!responder) {
    res.status = 599;
    res.set_content("fake server: no stub matches " + r.describe() + "\n", "text/plain");
    return;
  }
  // Outside the lock: a responder may stall until shutdown.
  responder(req, res);
}

void FakeServer::verify() {
  std::vector<std::string> problems;
  {
    std::lock_guard guard(mutex_);
    for (auto& u : unmatched_) problems.push_back("FakeServer: unexpected request " + u);
    unmatched_.clear();
    for (auto& stub : stubs_) {
      if (stub.used_ < stub.times_) {
        problems.push_back("FakeServer: stub " + stub.method_ + " " + stub.path_ + " used " +
                           std::to_string(stub.used_) + " of " + std::to_string(stub.times_) + " time(s)" +
                           (stub.used_ == 0 ? " (never used)" : ""));
        // A stub used 1 of 3 times is reported, then its limit becomes 1. A second verify() stays
        // silent, and the stub takes no more requests.
        stub.times_ = stub.used_;  // report once
      }
    }
  }
  for (const auto& p : problems) ADD_FAILURE() << p;
}

}  // namespace vantorel::testing
