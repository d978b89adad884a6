#pragma once
// A scripted HTTP server for tests, after the GitHub CLI's httpmock registry.
//
//   FakeServer server;
//   server.stub("GET", "/api/tenant/t1/course/42/detail")
//       .reply(200, R"({"status":0,"data":{"id":42}})");
//   server.stub("POST", "/api/tenant/t1/course").times(2).reply(200, "{}");
//   ... run the client against server.url() ...
//   EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer tok");
//
// Each stub answers as many requests as `times` says (default 1); a request
// goes to the first stub, in registration order, that matches it and still
// has uses left. A request no stub takes is answered with status 599 and a
// text naming it. When the server is destroyed (or `verify()` is called),
// every such request and every stub used fewer times than declared fails the
// running GoogleTest test.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel::testing {

/// One part of a multipart/form-data body.
struct FormField {
  std::string name;
  std::string value;
  std::string fileName;                    ///< empty for a plain field
  std::optional<std::string> contentType;  ///< the part's Content-Type line, if it had one
  std::vector<std::pair<std::string, std::string>> headers;  ///< all header lines of the part
};

/// Decodes an application/x-www-form-urlencoded text ("+" is a space);
/// a repeated key keeps its first value.
std::map<std::string, std::string> parseForm(std::string_view text);

/// Splits a multipart/form-data body, given the request's Content-Type
/// (which names the boundary). Returns nullopt when the body is malformed.
std::optional<std::vector<FormField>> parseMultipart(std::string_view body, std::string_view contentType);

/// What the server received. `path` and `rawQuery` are exactly as sent (not
/// percent-decoded); `query` holds the decoded parameters.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
  std::map<std::string, std::string> query;
  /// Header lines as parsed by cpp-httplib (which drops lines with an
  /// empty value).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  ///< raw bytes, multipart bodies included

  /// First header with this name, ASCII case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
  /// The body decoded as a form.
  std::map<std::string, std::string> form() const { return parseForm(body); }
  /// The body split as multipart/form-data; empty when it is not one.
  std::vector<FormField> multipart() const;
  /// "GET /path?query", for messages.
  std::string describe() const;
};

using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

class FakeServer;

/// A registered expectation: what it matches and how it answers. Returned by
/// FakeServer::stub; configure it before the client runs.
class Stub {
 public:
  /// Answers with this status and body. An empty content type sends none.
  Stub& reply(int status, std::string body, std::string contentType = "application/json");
  /// Answers through a function (stall, odd headers, huge bodies...).
  Stub& respond(Responder responder);
  /// Holds the request open until the server shuts down, so the client's
  /// own time-out is what ends it.
  Stub& stall();
  /// Number of requests this stub must answer.
  Stub& times(int n);
  /// Matches only when the decoded query parameters equal `params` exactly.
  Stub& withQuery(std::map<std::string, std::string> params);
  /// Matches only when `predicate` also accepts the request.
  Stub& matching(std::function<bool(const RecordedRequest&)> predicate);

 private:
  friend class FakeServer;
  Stub(FakeServer& server, std::string method, std::string path);
  bool matches(const RecordedRequest& r) const;

  FakeServer* server_;
  std::string method_;  ///< "*" matches any method
  std::string path_;    ///< "*" matches any path
  std::optional<std::map<std::string, std::string>> query_;
  std::function<bool(const RecordedRequest&)> predicate_;
  Responder responder_;
  int times_ = 1;
  int used_ = 0;
};

class FakeServer {
 public:
  /// Starts listening on 127.0.0.1 at a free port.
  FakeServer();
  /// Stops the server, then reports what `verify()` reports.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  /// Registers a stub for `method` and the exact raw `path` (no query);
  /// either may be "*" to match anything.
  Stub& stub(std::string method, std::string path);

  /// "http://127.0.0.1:PORT"
  std::string url() const;
  int port() const { return port_; }

  /// Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  /// The requests for one method and raw path.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;

  /// Fails the running test for every request no stub took and every stub
  /// used fewer times than declared; reports each only once.
  void verify();

  /// Blocks until the server starts shutting down or `limit` passes; true
  /// when it is shutting down. For responders that must hang.
  bool waitForShutdown(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  friend class Stub;
  void handle(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mutex_;
  std::condition_variable shutdown_cv_;
  bool shuttingDown_ = false;
  std::deque<Stub> stubs_;  ///< deque: references handed out stay valid
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> unmatched_;

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vantorel::testing
