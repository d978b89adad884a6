#pragma once
// Platform routes as data: each endpoint family declares a table of
// (method, path pattern, handler) rows, and the router picks the row for a
// request. Pattern segments: a literal, "{name}" (any one segment),
// "{#name}" (one segment holding a decimal integer) and "{tenant}" (the
// tenant UUID; the dispatcher refuses another tenant with 403 before the
// handler runs). When several rows match, the one with the most literal
// segments wins, then the earlier row.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/http_types.hpp"
#include "sandbox/jobs.hpp"

namespace vantorel::sandbox {

class Records;
class ObjectStore;
struct Settings;

/// A platform refusal: answered with this HTTP status and an envelope whose
/// `status` is negative and whose `message` is this text.
struct Refusal {
  int http = 400;
  std::string message;
};
template <class T>
using Out = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(int http, std::string message) {
  return std::unexpected(Refusal{http, std::move(message)});
}
inline std::unexpected<Refusal> badRequest(std::string message) { return refuse(400, std::move(message)); }
inline std::unexpected<Refusal> notFound(std::string message) { return refuse(404, std::move(message)); }

/// Everything a handler may use. The request runs inside one transaction:
/// whatever the handler writes is committed when it returns data and rolled
/// back when it returns a refusal. A GET runs first on a reader connection
/// beside other requests; should it write, it is run again on the writer.
class Ctx {
 public:
  Ctx(const Request& request, std::map<std::string, std::string> captures, Params query, Records& recordStore,
      JobTable jobTable, ObjectStore& objectStore, const Settings& startSettings)
      : records(recordStore),
        jobs(jobTable),
        objects(objectStore),
        settings(startSettings),
        request_(request),
        captures_(std::move(captures)),
        query_(std::move(query)) {}

  Records& records;
  JobTable jobs;
  ObjectStore& objects;
  const Settings& settings;
  /// A job started by this request whose work the answer waits for (up to
  /// a few seconds, outside the state lock): short work is then done when
  /// the client first asks, long work is seen progressing.
  int64_t awaitJob = 0;

  const Request& request() const { return request_; }
  /// An integer capture ("{#name}" in the pattern).
  int64_t id(std::string_view name) const;
  /// Any capture.
  const std::string& segment(std::string_view name) const;
  const Params& query() const { return query_; }
  /// The body as a form (an empty body is an empty form).
  Out<Params> form() const;
  /// The body as a JSON object (an empty body is refused).
  Out<nlohmann::json> jsonObject() const;

 private:
  const Request& request_;
  std::map<std::string, std::string> captures_;
  Params query_;
};

/// What a handler answers with: a value, or a value already encoded as
/// compact JSON (stored documents, served without being decoded).
class Answer {
 public:
  // Implicit: handlers return values as they are.
  Answer(nlohmann::json value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  /// `text` must be what json::marshal() writes for the value it stands for.
  static Answer encoded(std::string text);

  /// The value as compact JSON.
  std::string text() const;
  /// The value itself (decoded when it was given as text).
  nlohmann::json value() const;

 private:
  Answer() = default;
  nlohmann::json value_;
  std::optional<std::string> text_;
};

using Handler = std::function<Out<Answer>(Ctx&)>;

/// An answer whose body is `value` as compact JSON.
Response jsonResponse(int status, const nlohmann::json& value);

/// A service other than the platform API that the sandbox also serves
/// (a region service at its own URL): it checks its own credentials inside
/// the request's transaction and writes its answers in its own format.
struct Service {
  /// A refusal when the request may not use the service.
  std::function<std::optional<Refusal>(Ctx&)> authorize;
  /// The HTTP answer for handler data or a refusal.
  std::function<Response(const Out<nlohmann::json>&)> answer;
};

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  /// Null for platform routes (start token, platform envelope).
  std::shared_ptr<const Service> service = nullptr;
};

class Router {
 public:
  void add(std::vector<Route> routes);

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> captures;
  };
  /// The best row for this method and decoded path, or nullopt.
  std::optional<Match> match(std::string_view method, std::string_view path) const;
  /// Whether some row matches the path with another method.
  bool pathKnown(std::string_view path) const;

 private:
  struct Compiled {
    Route route;
    std::vector<std::string> segments;
    int literals = 0;
  };
  static bool matchSegments(const Compiled& row, const std::vector<std::string_view>& parts,
                            std::map<std::string, std::string>* captures);
  std::vector<Compiled> rows_;
};

/// Splits "/a/b/c" into {"a","b","c"}; a trailing slash gives no extra part.
std::vector<std::string_view> pathSegments(std::string_view path);

// ---- reading parameters: every failure is a 400 refusal naming the member --

Out<std::string> requireText(const Params& params, const std::string& name);
Out<std::optional<int64_t>> optionalInt(const Params& params, const std::string& name);
Out<int64_t> requireInt(const Params& params, const std::string& name);
std::string textOr(const Params& params, const std::string& name, std::string fallback = {});

/// JSON members, strict on type, lenient on presence (absent or null: nullopt).
Out<std::optional<std::string>> jsonText(const nlohmann::json& object, std::string_view name);
Out<std::optional<int64_t>> jsonInt(const nlohmann::json& object, std::string_view name);
Out<std::optional<double>> jsonNumber(const nlohmann::json& object, std::string_view name);

/// The rows a page asks for: "page" counts from 1, "page_size" from the
/// query (1 to 1000, `defaultPageSize` when absent).
struct PageWindow {
  int64_t offset = 0;
  int64_t limit = 0;
};
Out<PageWindow> pageWindow(const Params& query, int64_t defaultPageSize);
/// One page of `items` as {"list": [...], "total": N}; `page` counts from
/// 1, and both are read from the query ("page", "page_size").
Out<nlohmann::json> pageOf(std::vector<nlohmann::json> items, const Params& query, int64_t defaultPageSize);
/// A page the database cut: {"list": items, "total": total}.
nlohmann::json pageJson(std::vector<nlohmann::json> items, int64_t total);
/// pageJson() of items given as JSON text.
Answer pageText(const std::vector<std::string>& items, int64_t total);
/// All of `items` as {"list": [...], "total": N}.
nlohmann::json listOf(std::vector<nlohmann::json> items);

}  // namespace vantorel::sandbox
