/*
 * Turns each request into an answer. Administration paths are handled apart; any other request is
 * logged, may use up a fault rule, and then runs through routing, authorisation and a handler
 * inside a database transaction. Reads try a reader connection first and fall back to the writer,
 * whose lock also covers start-up seeding, the reset and the steering of jobs, and is shared with
 * the job engine. `create` finishes seeding before `start` can let the job workers run, and `stop`
 * ends them before the members they use are destroyed.
 */
#include "sandbox/app.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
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

// Members in the order the encoder sorts them, the data spliced in as text.
std::string envelope(const Answer& data) {
  // `data.text()` must be finished JSON, since nothing escapes it here: the text `[1]` gives
  // `{"data":[1],"message":"success","status":0}`.
  std::string text = "{\"data\":";
  text += data.text();
  text += ",\"message\":\"success\",\"status\":0}";
  return text;
}

Response App::refusal(int status, const std::string& message) {
  return jsonResponse(status, nlohmann::json{{"data", nullptr}, {"message", message}, {"status", -1}});
}

Result<std::unique_ptr<App>> App::create(Settings settings) {
  auto database = Database::open(settings.dataDir);
  if (!database) return std::unexpected(database.error());
  auto objects = ObjectStore::open(settings.dataDir, settings.presignSeconds);
  if (!objects) return std::unexpected(objects.error());
  std::unique_ptr<App> app(new App(std::move(settings), std::move(*database), std::move(*objects)));
  {
    std::lock_guard lock(app->database_->writeLock());
    Db& db = app->database_->writer();
    db.begin();
    if (const int64_t rewritten = Records(db).normaliseStored(); rewritten > 0) {
      logger().info("stored documents brought to the form served as stored", {{"documents", rewritten}});
    }
    db.commit();
    // No image records means a database not seeded yet; one filled by an earlier run keeps its
    // contents.
    if (Records(db).count("image") == 0) {
      db.begin();
      app->seed(db);
      db.commit();
    }
    if (db.error()) return fail("cannot seed database: " + *db.error());
  }
  return app;
}

// Members are initialised in the order the class declares them, so `settings_` and `signer_` have
// to be declared ahead of `broker_`, and `database_` ahead of `jobs_`, which borrows its writer
// and lock.
App::App(Settings settings, std::unique_ptr<Database> database, std::unique_ptr<ObjectStore> objects)
    : settings_(std::move(settings)),
      database_(std::move(database)),
      objects_(std::move(objects)),
      jobs_(database_->writer(), database_->writeLock()),
      signer_(settings_.token),
      broker_(signer_, BrokerOptions{.idleTimeout = settings_.wsIdleTimeout, .connectTimeout = settings_.wsConnectTimeout}),
      requests_(settings_.requestLog) {
  routes::registerAll(router_, jobs_, *objects_);
  routes::addLabRoutes(router_, jobs_, routes::LabServices{signer_, broker_});
}

// Members are destroyed after this body, so the workers are stopped while the database they borrow
// still exists.
App::~App() { stop(); }

void App::start() { jobs_.start(settings_.jobWorkers); }

void App::stop() {
  jobs_.stop();
  broker_.stop();
}

void App::seed(Db& db) {
  Records records(db);
  routes::seedCatalogue(records);
}

void App::resetState() {
  {
    std::lock_guard lock(database_->writeLock());
    Db& db = database_->writer();
    // Clearing and seeding share one transaction, so a failure brings the old records back and no
    // request finds them gone in between.
    db.begin();
    Records(db).clear();
    jobs_.clear();
    seed(db);
    if (db.error()) {
      db.rollback();
      db.clearError();
    } else {
      db.commit();
    }
  }
  objects_->clear();
  faults_.clear();
  requests_.clear();
  jobs_.resetPolicies();
}

void App::handle(Request request, std::shared_ptr<Exchange> exchange) {
  // Answered before logging and faults, so a rule cannot cut off the API that removes it, and
  // reading the log does not add to it.
  if (request.path.starts_with(kAdminPrefix)) {
    exchange->respond(admin(request));
    return;
  }
  const uint64_t entry = requests_.record(request);
  // Taken on arrival, not after the delay, so a rule's uses go to requests in the order they come
  // in. It reads the request, which the next statement moves away.
  auto fault = faults_.take(request.method, request.path);
  // May run after this function has returned, so it owns the request and shares the exchange; the
  // App must still be alive then.
  auto finish = [this, entry, fault, exchange, request = std::move(request)] {
    Response response = fault ? faulted(*fault, request) : platform(request);
    // Noted before the answer goes out, so a client that has its answer finds the status in the
    // log.
    requests_.answered(entry, response.status, response.body.size());
    exchange->respond(std::move(response));
  };
  if (fault && fault->delayMs > 0) {
    exchange->after(std::chrono::milliseconds(fault->delayMs), std::move(finish));
  } else {
    finish();
  }
}

namespace {

// Works in one pass over the input, so the ampersands of inserted entities are not escaped a
// second time.
std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// An object-store error as S3-compatible stores write it.
Response objectStoreError(int status, const std::string& message, const std::string& path) {
  std::string_view code = "InternalError";
  switch (status) {
    case 400: code = "InvalidRequest"; break;
    case 403: code = "AccessDenied"; break;
    case 404: code = "NoSuchKey"; break;
    case 409: code = "OperationAborted"; break;
    case 503: code = "SlowDown"; break;
    default: if (status < 500) code = "InvalidRequest";
  }
  Response response;
  response.status = status;
  response.contentType = "application/xml";
  response.body = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
      "<Resource>{}</Resource></Error>",
      code, xmlEscaped(message.empty() ? std::string(code) : message), xmlEscaped(path));
  return response;
}

// The fault kind of a rule applied to an answer.
Response spoiled(Response response, const std::string& fault) {
  // Ten bytes become the first five and '#'; an empty body becomes '#' alone. A kind not tested
  // here, or none, leaves the answer as it was.
  if (fault == "malformed_body") {
    // Cut short and ended with a byte no JSON or XML document ends with.
    response.body.resize(response.body.size() / 2);
    response.body.push_back('#');
  } else if (fault == "reset_after_header") {
    response.cut = Response::Cut::kAfterHeader;
  } else if (fault == "reset_mid_body") {
    response.cut = Response::Cut::kMidBody;
  }
  return response;
}

}  // namespace

Response App::faulted(const FaultRule& rule, const Request& request) {
  // Without a status the request runs in full, changes included, and only its answer is spoiled;
  // with one, no handler runs and nothing is changed.
  if (!rule.status) return spoiled(platform(request), rule.fault);
  // The refusal in the format of the service the path belongs to.
  auto match = router_.match(request.method, request.path);
  const Service* service = match ? match->route->service.get() : nullptr;
  Response response = service != nullptr ? service->answer(refuse(*rule.status, rule.message))
                                          : refusal(*rule.status, rule.message);
  return spoiled(std::move(response), rule.fault);
}

std::optional<App::ObjectFault> App::objectFault(const std::string& method, const std::string& path) {
  auto rule = faults_.take(method, path);
  if (!rule) return std::nullopt;
  ObjectFault fault;
  fault.delay = std::chrono::milliseconds(rule->delayMs);
  // `answer` is a ready refusal; `spoil` is a function for an answer still to be made, with the
  // kind copied in because the rule ends with this call. A rule with only a delay sets neither.
  if (rule->status) {
    fault.answer = spoiled(objectStoreError(*rule->status, rule->message, path), rule->fault);
  } else if (!rule->fault.empty()) {
    fault.spoil = [kind = rule->fault](Response response) { return spoiled(std::move(response), kind); };
  }
  return fault;
}

Response App::platform(const Request& request) {
  auto match = router_.match(request.method, request.path);
  const Service* service = match ? match->route->service.get() : nullptr;
  // Covers unknown paths too, so without the token they give 401, not 404. Routes of a service
  // check credentials in `authorize`, once the handler's context exists.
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
  // Every exit from here on goes through this, so a service's clients get that service's own
  // format even for refusals made before its handler runs.
  auto answer = [service](const Out<Answer>& data) {
    if (service != nullptr) {
      return service->answer(data ? Out<nlohmann::json>(data->value()) : std::unexpected(data.error()));
    }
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

  int64_t awaitJob = 0;
  // Reads run on a reader connection of their own, beside each other and
  // beside the writer; the few GETs that write (a first read that settles
  // state) find out on the reader and run again on the writer.
  if (request.method == "GET" || request.method == "HEAD") {
    // The lease ends with this block, before the write lock is waited for. A read that tries to
    // write runs its handler twice, so effects outside the database must bear repeating.
    if (auto lease = database_->reader()) {
      if (auto data = runRoute(lease.db(), request, *match, *query, awaitJob)) return answer(*data);
    }
  }
  std::unique_lock lock(database_->writeLock());
  auto data = runRoute(database_->writer(), request, *match, *query, awaitJob);
  // Released before waiting for the job: the job engine was given this same lock, so holding it
  // could stall the awaited work until the limit of 2000 ms.
  lock.unlock();
  // `runRoute` gives nullopt only on a reader, so this is a guard that the writer path does not
  // reach.
  if (!data) return answer(refuse(500, "服务内部错误"));
  if (*data) jobs_.notify();
  if (awaitJob != 0 && *data) jobs_.awaitWork(awaitJob, kAwaitJobLimit);
  return answer(*data);
}

// Runs authorisation and handler in one transaction. Nullopt asks for a second run on the writer;
// otherwise the result is data, with the transaction committed, or a refusal, with it rolled back.
// `awaitJob` is set only on success.
std::optional<Out<Answer>> App::runRoute(Db& db, const Request& request, const Router::Match& match,
                                                 const Params& query, int64_t& awaitJob) {
  const bool writer = &db == &database_->writer();
  db.clearError();
  if (writer) {
    db.begin();
  } else {
    db.beginRead();
  }
  Records records(db);
  Ctx ctx(request, match.captures, query, records, JobTable(jobs_, db), *objects_, settings_);
  const Service* service = match.route->service.get();
  Out<Answer> data = refuse(500, "服务内部错误");
  if (auto denied = service != nullptr ? service->authorize(ctx) : std::nullopt) {
    data = std::unexpected(std::move(*denied));
  } else {
    data = match.route->handler(ctx);
  }
  // Comes before the other checks and overrides whatever the handler returned, since that rests on
  // a write that did not take place.
  if (!writer && db.refusedWrite()) {
    db.rollback();
    db.clearError();
    return std::nullopt;
  }
  if (db.error()) {
    logger().error("database error", {{"error", *db.error()}, {"path", request.path}});
    db.rollback();
    db.clearError();
    return Out<Answer>(refuse(500, "服务内部错误"));
  }
  // A handler may write first and refuse later; the rollback undoes those writes.
  if (!data) {
    db.rollback();
    return data;
  }
  db.commit();
  // The commit can itself fail, and then the prepared answer must not go out.
  if (db.error()) {
    db.rollback();
    db.clearError();
    return Out<Answer>(refuse(500, "服务内部错误"));
  }
  awaitJob = ctx.awaitJob;
  return data;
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
  // `/_sandbox/jobs/12` was cut to `jobs/12` above and passes on as `12`; the view points into
  // `what`, which lives until the call returns.
  if (what.starts_with("jobs/")) return adminJob(request, std::string_view(what).substr(5));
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
  // Shared because the stream is called after this function returns and must keep its place
  // between pieces. Without `path` the prefix is empty, which every entry's path starts with.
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
  // Each result has two layers: an error for a field that cannot be used, and an empty optional
  // for one that is absent, which mostly takes a default below.
  auto method = jsonText(*body, "method");
  auto path = jsonText(*body, "path");
  auto status = jsonInt(*body, "status");
  auto message = jsonText(*body, "message");
  auto delay = jsonInt(*body, "delay_ms");
  auto times = jsonInt(*body, "times");
  auto fault = jsonText(*body, "fault");
  for (const Refusal* bad : {method ? nullptr : &method.error(), path ? nullptr : &path.error(),
                             status ? nullptr : &status.error(), message ? nullptr : &message.error(),
                             delay ? nullptr : &delay.error(), times ? nullptr : &times.error(),
                             fault ? nullptr : &fault.error()}) {
    if (bad != nullptr) return refusal(400, bad->message);
  }
  if (*fault && std::find(std::begin(kFaultKinds), std::end(kFaultKinds), **fault) == std::end(kFaultKinds)) {
    return refusal(400, fmt::format("fault must be one of: {}", fmt::join(kFaultKinds, ", ")));
  }
  // All limits are tested before `add`, so a refused body leaves the rules as they were.
  if (!*path || (*path)->empty() || (*path)->front() != '/') return refusal(400, "path is required and starts with /");
  if (*status && (**status < 100 || **status > 599)) return refusal(400, "status must be an HTTP status (100-599)");
  if (delay->value_or(0) < 0 || delay->value_or(0) > 600000) return refusal(400, "delay_ms must be 0 to 600000");
  if (times->value_or(1) < 1) return refusal(400, "times must be at least 1");
  rule.method = method->value_or("");
  // `take` compares methods exactly, so `post` has to be stored as `POST`; an empty method stays
  // empty and matches any.
  for (auto& c : rule.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  rule.path = **path;
  if (*status) rule.status = static_cast<int>(**status);
  rule.message = message->value_or("");
  rule.delayMs = delay->value_or(0);
  rule.times = times->value_or(1);
  rule.fault = fault->value_or("");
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
    // Listing goes through a reader connection and so does not wait for the write lock.
    if (auto lease = database_->reader()) {
      lease.db().beginRead();
      for (const auto& job : jobs_.all(lease.db())) list.push_back(job.toJson());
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
  // A missing kind and an unknown one get the same refusal, which lists the known kinds.
  if (!*kind || !jobs_.knows(**kind)) {
    return refusal(400, fmt::format("kind must be one of: {}", fmt::join(jobs_.kinds(), ", ")));
  }
  JobPolicy rule;
  // A body with `kind` alone sets success, an empty reason and 0 seconds.
  rule.outcome = outcome->value_or("success");
  if (rule.outcome != "success" && rule.outcome != "failure") return refusal(400, "outcome must be success or failure");
  rule.reason = reason->value_or("");
  rule.seconds = seconds->value_or(0);
  // Written as a negation so that NaN, which fails both comparisons, is refused too. 86400 seconds
  // are one day.
  if (!(rule.seconds >= 0 && rule.seconds <= 86400)) return refusal(400, "seconds must be 0 to 86400");
  jobs_.setPolicy(**kind, rule);
  return jsonResponse(200, nlohmann::json{{"kind", **kind}, {"outcome", rule.outcome}, {"reason", rule.reason},
                                          {"seconds", rule.seconds}});
}

// One job steered by hand: {"outcome", "reason", "seconds"}, each optional;
// an empty body finishes the job now as it was going to end.
Response App::adminJob(const Request& request, std::string_view idText) {
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  // The whole text must be a positive number: `12x` stops before the end, an empty text gives an
  // error code, and `0` or `-3` parse but are refused by the last test.
  if (ec != std::errc() || end != idText.data() + idText.size() || id <= 0) {
    return refusal(404, fmt::format("no administration endpoint {}", request.path));
  }
  if (request.method != "POST") return refusal(405, "use POST");
  nlohmann::json body = nlohmann::json::object();
  // A blank body would not parse as JSON, so it is left as an empty object with every field
  // absent.
  if (request.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto parsed = adminBody(request);
    if (!parsed) return refusal(400, parsed.error().text);
    body = std::move(*parsed);
  }
  auto outcome = jsonText(body, "outcome");
  auto reason = jsonText(body, "reason");
  auto seconds = jsonNumber(body, "seconds");
  for (const Refusal* bad : {outcome ? nullptr : &outcome.error(), reason ? nullptr : &reason.error(),
                             seconds ? nullptr : &seconds.error()}) {
    if (bad != nullptr) return refusal(400, bad->message);
  }
  // Unlike in a policy, a missing outcome gets no default: it is passed on as absent, so the job
  // keeps the ending it had.
  if (*outcome && **outcome != "success" && **outcome != "failure") {
    return refusal(400, "outcome must be success or failure");
  }
  const double delay = seconds->value_or(0);
  if (!(delay >= 0 && delay <= 86400)) return refusal(400, "seconds must be 0 to 86400");
  std::optional<JobView> steered;
  bool exists = false;
  {
    std::lock_guard lock(database_->writeLock());
    Db& db = database_->writer();
    db.clearError();
    // Looked up apart from steering, to tell a missing job (404) from an ended one (409). Both
    // happen under one write lock, which the job engine shares, so the job cannot end in between.
    exists = jobs_.view(db, id).has_value();
    steered = jobs_.steer(id, *outcome, *reason, delay);
    db.clearError();
  }
  if (!exists) return refusal(404, fmt::format("no job {}", id));
  if (!steered) return refusal(409, fmt::format("job {} has already ended", id));
  return jsonResponse(200, steered->toJson());
}

}  // namespace vantorel::sandbox
