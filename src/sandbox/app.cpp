#include "sandbox/app.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <filesystem>

#include "sandbox/form.hpp"
#include "sandbox/routes/lab.hpp"
#include "sandbox/routes/routes.hpp"
#include "support/json.hpp"
#include "sandbox/logger.hpp"

namespace vantorel::sandbox {
namespace {

constexpr std::string_view kAdminPrefix = "/_sandbox/";
/// How long an answer waits for the short work of a job it started.
constexpr std::chrono::milliseconds kAwaitJobLimit{2000};

// Equal-time comparison, so a guess learns nothing from how long it took.
bool sameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

std::string envelope(const nlohmann::json& data) {
  return json::marshal(nlohmann::json{{"data", data}, {"message", "success"}, {"status", 0}});
}

Response App::refusal(int status, const std::string& message) {
  return jsonResponse(status, nlohmann::json{{"data", nullptr}, {"message", message}, {"status", -1}});
}

Result<std::unique_ptr<App>> App::create(Settings settings) {
  std::string path = ":memory:";
  if (!settings.dataDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(settings.dataDir, ec);
    if (ec) return fail(fmt::format("cannot create data directory {}: {}", settings.dataDir, ec.message()));
    path = (std::filesystem::path(settings.dataDir) / "sandbox.db").string();
  }
  auto db = Db::open(path);
  if (!db) return std::unexpected(db.error());
  auto objects = ObjectStore::open(settings.dataDir, settings.presignSeconds);
  if (!objects) return std::unexpected(objects.error());
  std::unique_ptr<App> app(new App(std::move(settings), std::move(*db), std::move(*objects)));
  {
    std::lock_guard lock(app->state_);
    if (app->records_.list("image").empty()) {
      app->db_->begin();
      app->seed();
      app->db_->commit();
    }
    if (app->db_->error()) return fail("cannot seed database: " + *app->db_->error());
  }
  return app;
}

App::App(Settings settings, std::unique_ptr<Db> db, std::unique_ptr<ObjectStore> objects)
    : settings_(std::move(settings)),
      db_(std::move(db)),
      objects_(std::move(objects)),
      records_(*db_),
      jobs_(*db_, records_, state_),
      signer_(settings_.token),
      broker_(signer_, BrokerOptions{.idleTimeout = settings_.wsIdleTimeout, .connectTimeout = settings_.wsConnectTimeout}),
      requests_(settings_.requestLog) {
  routes::registerAll(router_, jobs_, *objects_);
  routes::addLabRoutes(router_, jobs_, routes::LabServices{signer_, broker_});
}

App::~App() { stop(); }

void App::start() { jobs_.start(settings_.jobWorkers); }

void App::stop() {
  jobs_.stop();
  broker_.stop();
}

void App::seed() { routes::seedCatalogue(records_); }

void App::resetState() {
  std::lock_guard lock(state_);
  db_->begin();
  records_.clear();
  jobs_.clear();
  seed();
  if (db_->error()) {
    db_->rollback();
    db_->clearError();
  } else {
    db_->commit();
  }
  objects_->clear();
  faults_.clear();
  requests_.clear();
  jobs_.resetPolicies();
}

void App::handle(Request request, std::shared_ptr<Exchange> exchange) {
  if (request.path.starts_with(kAdminPrefix)) {
    exchange->respond(admin(request));
    return;
  }
  const uint64_t entry = requests_.record(request);
  auto fault = faults_.take(request.method, request.path);
  auto finish = [this, entry, fault, exchange, request = std::move(request)] {
    Response response = fault && fault->status ? refusal(*fault->status, fault->message) : platform(request);
    requests_.answered(entry, response.status, response.body.size());
    exchange->respond(std::move(response));
  };
  if (fault && fault->delayMs > 0) {
    exchange->after(std::chrono::milliseconds(fault->delayMs), std::move(finish));
  } else {
    finish();
  }
}

Response App::platform(const Request& request) {
  auto match = router_.match(request.method, request.path);
  const Service* service = match ? match->route->service.get() : nullptr;
  if (service == nullptr) {
    const std::string* authorization = request.header("authorization");
    if (authorization == nullptr || *authorization != settings_.token) {
      return refusal(401, "未授权：Authorization 缺失或无效");
    }
  }
  if (!match) {
    if (router_.pathKnown(request.path)) return refusal(405, fmt::format("接口不支持 {} 方法", request.method));
    return refusal(404, fmt::format("接口不存在: {} {}", request.method, request.path));
  }
  auto answer = [service](const Out<nlohmann::json>& data) {
    if (service != nullptr) return service->answer(data);
    if (!data) return refusal(data.error().http, data.error().message);
    Response response;
    response.body = envelope(*data);
    return response;
  };
  if (auto it = match->captures.find("tenant"); it != match->captures.end() && it->second != settings_.tenant) {
    return answer(refuse(403, fmt::format("无权访问租户 {}", it->second)));
  }
  auto query = parseForm(request.query);
  if (!query) return answer(refuse(400, "查询参数编码错误"));

  std::unique_lock lock(state_);
  db_->clearError();
  db_->begin();
  Ctx ctx(request, std::move(match->captures), std::move(*query), records_, jobs_, *objects_, settings_);
  Out<nlohmann::json> data = refuse(500, "服务内部错误");
  if (auto denied = service != nullptr ? service->authorize(ctx) : std::nullopt) {
    data = std::unexpected(std::move(*denied));
  } else {
    data = match->route->handler(ctx);
  }
  if (db_->error()) {
    logger().error("database error", {{"error", *db_->error()}, {"path", request.path}});
    db_->rollback();
    db_->clearError();
    return answer(refuse(500, "服务内部错误"));
  }
  if (!data) {
    db_->rollback();
    return answer(data);
  }
  db_->commit();
  if (db_->error()) {
    db_->rollback();
    db_->clearError();
    return answer(refuse(500, "服务内部错误"));
  }
  jobs_.notify();
  if (ctx.awaitJob != 0) {
    lock.unlock();
    jobs_.awaitWork(ctx.awaitJob, kAwaitJobLimit);
  }
  return answer(data);
}

// ---- administration API ------------------------------------------------------

Response App::admin(const Request& request) {
  if (!settings_.adminToken.empty()) {
    const std::string* authorization = request.header("authorization");
    if (authorization == nullptr || !sameSecret(*authorization, settings_.adminToken)) {
      return refusal(401, "administration API: Authorization must carry the --admin-token");
    }
  }
  const std::string what = request.path.substr(kAdminPrefix.size());
  if (what == "reset") {
    if (request.method != "POST") return refusal(405, "use POST");
    resetState();
    return jsonResponse(200, nlohmann::json{{"reset", true}});
  }
  if (what == "requests") {
    if (request.method == "GET") return requestLog(request);
    if (request.method == "DELETE") {
      requests_.clear();
      return jsonResponse(200, nlohmann::json::array());
    }
    return refusal(405, "use GET or DELETE");
  }
  if (what == "faults") return adminFaults(request);
  if (what == "jobs") return adminJobs(request);
  return refusal(404, fmt::format("no administration endpoint {}", request.path));
}

namespace {

Result<nlohmann::json> adminBody(const Request& request) {
  auto body = json::parse(request.body);
  if (!body) return fail("body is not JSON: " + body.error().text);
  if (!body->is_object()) return fail("body must be a JSON object");
  return std::move(*body);
}

}  // namespace

// Streamed: the log may hold tens of megabytes, which are never copied
// into one answer.
Response App::requestLog(const Request& request) {
  auto query = parseForm(request.query);
  if (!query) return refusal(400, "query is not form-encoded");
  auto prefix = query->find("path");
  auto reader = std::make_shared<RequestLog::Reader>(requests_.read(prefix == query->end() ? "" : prefix->second));
  Response response;
  response.stream = [reader](std::string& out) { return reader->next(out); };
  return response;
}

Response App::adminFaults(const Request& request) {
  if (request.method == "GET") return jsonResponse(200, faults_.toJson());
  if (request.method == "DELETE") {
    faults_.clear();
    return jsonResponse(200, nlohmann::json::array());
  }
  if (request.method != "POST") return refusal(405, "use GET, POST or DELETE");
  auto body = adminBody(request);
  if (!body) return refusal(400, body.error().text);
  FaultRule rule;
  auto method = jsonText(*body, "method");
  auto path = jsonText(*body, "path");
  auto status = jsonInt(*body, "status");
  auto message = jsonText(*body, "message");
  auto delay = jsonInt(*body, "delay_ms");
  auto times = jsonInt(*body, "times");
  for (const Refusal* bad : {method ? nullptr : &method.error(), path ? nullptr : &path.error(),
                             status ? nullptr : &status.error(), message ? nullptr : &message.error(),
                             delay ? nullptr : &delay.error(), times ? nullptr : &times.error()}) {
    if (bad != nullptr) return refusal(400, bad->message);
  }
  if (!*path || (*path)->empty() || (*path)->front() != '/') return refusal(400, "path is required and starts with /");
  if (*status && (**status < 100 || **status > 599)) return refusal(400, "status must be an HTTP status (100-599)");
  if (delay->value_or(0) < 0 || delay->value_or(0) > 600000) return refusal(400, "delay_ms must be 0 to 600000");
  if (times->value_or(1) < 1) return refusal(400, "times must be at least 1");
  rule.method = method->value_or("");
  for (auto& c : rule.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  rule.path = **path;
  if (*status) rule.status = static_cast<int>(**status);
  rule.message = message->value_or("");
  rule.delayMs = delay->value_or(0);
  rule.times = times->value_or(1);
  faults_.add(rule);
  return jsonResponse(200, rule.toJson());
}

Response App::adminJobs(const Request& request) {
  if (request.method == "GET") {
    nlohmann::json policies = nlohmann::json::object();
    for (const auto& [kind, rule] : jobs_.policies()) {
      policies[kind] = {{"outcome", rule.outcome}, {"reason", rule.reason}, {"seconds", rule.seconds}};
    }
    nlohmann::json list = nlohmann::json::array();
    {
      std::lock_guard lock(state_);
      for (const auto& job : jobs_.all()) list.push_back(job.toJson());
      db_->clearError();
    }
    return jsonResponse(200, nlohmann::json{{"policies", std::move(policies)}, {"jobs", std::move(list)}});
  }
  if (request.method != "POST") return refusal(405, "use GET or POST");
  auto body = adminBody(request);
  if (!body) return refusal(400, body.error().text);
  auto kind = jsonText(*body, "kind");
  auto outcome = jsonText(*body, "outcome");
  auto reason = jsonText(*body, "reason");
  auto seconds = jsonNumber(*body, "seconds");
  for (const Refusal* bad : {kind ? nullptr : &kind.error(), outcome ? nullptr : &outcome.error(),
                             reason ? nullptr : &reason.error(), seconds ? nullptr : &seconds.error()}) {
    if (bad != nullptr) return refusal(400, bad->message);
  }
  if (!*kind || !jobs_.knows(**kind)) {
    return refusal(400, fmt::format("kind must be one of: {}", fmt::join(jobs_.kinds(), ", ")));
  }
  JobPolicy rule;
  rule.outcome = outcome->value_or("success");
  if (rule.outcome != "success" && rule.outcome != "failure") return refusal(400, "outcome must be success or failure");
  rule.reason = reason->value_or("");
  rule.seconds = seconds->value_or(0);
  if (!(rule.seconds >= 0 && rule.seconds <= 86400)) return refusal(400, "seconds must be 0 to 86400");
  jobs_.setPolicy(**kind, rule);
  return jsonResponse(200, nlohmann::json{{"kind", **kind}, {"outcome", rule.outcome}, {"reason", rule.reason},
                                          {"seconds", rule.seconds}});
}

}  // namespace vantorel::sandbox
