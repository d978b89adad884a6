#include "mcp/server.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "mcp/call_result.hpp"
#include "mcp/local_files.hpp"
#include "support/json.hpp"

namespace vantorel::mcp {
namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kUnsupportedVersion = -32022;
constexpr int kMissingClientCapability = -32021;

constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";

constexpr std::chrono::milliseconds kProgressGap{25};

// The tool list changes only with a new server process.
constexpr int64_t kToolListTtlMs = 5 * 60 * 1000;

Json serverInfo() { return Json{{"name", "vantorel-mcp"}, {"version", VANTOREL_VERSION}}; }

Json capabilities() { return Json{{"tools", Json{{"listChanged", false}}}}; }

// What server/discover offers, and so what a version error lists.
Json modernVersions() { return Json::array({kModernVersion}); }

constexpr const char* kRootsKey = "roots";
constexpr const char* kRelatedTaskKey = "io.modelcontextprotocol/related-task";
constexpr const char* kTasksExtension = "io.modelcontextprotocol/tasks";
constexpr std::size_t kTasksKept = 256;

// The newer revision offers tasks as an extension, declared in discovery.
Json modernCapabilities() {
  Json caps = capabilities();
  caps["extensions"] = Json{{kTasksExtension, Json::object()}};
  return caps;
}

// Whether a request of the newer revision declares the tasks extension
// among the client capabilities it carries.
bool declaresTasks(const Json& params) {
  if (!params.is_object() || !params.contains("_meta") || !params["_meta"].is_object()) return false;
  const Json& meta = params["_meta"];
  if (!meta.contains(kCapabilitiesKey) || !meta[kCapabilitiesKey].is_object()) return false;
  const Json& caps = meta[kCapabilitiesKey];
  return caps.contains("extensions") && caps["extensions"].is_object() && caps["extensions"].contains(kTasksExtension);
}

// A task id is all a request needs to reach the task: it must not be guessable.
std::string newTaskId() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", device(), device(), device(), device());
}

// The handshake revisions also offer tasks: long calls the client polls.
Json handshakeCapabilities() {
  Json caps = capabilities();
  caps["tasks"] = Json{{"list", Json::object()},
                       {"cancel", Json::object()},
                       {"requests", Json{{"tools", Json{{"call", Json::object()}}}}}};
  return caps;
}

std::string isoNow() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string idKey(const Json& id) { return id.dump(); }

bool validId(const Json& id) { return id.is_string() || id.is_number_integer(); }

bool isVersion2(const Json& message) {
  auto it = message.find("jsonrpc");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == "2.0";
}

// Cursors name the offset of the next page.
std::string cursorFor(std::size_t offset) { return fmt::format("tools:{}", offset); }

std::optional<std::size_t> offsetOf(const std::string& cursor, std::size_t count) {
  constexpr std::string_view prefix = "tools:";
  if (!cursor.starts_with(prefix)) return std::nullopt;
  std::string_view digits = std::string_view(cursor).substr(prefix.size());
  std::size_t offset = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || offset == 0 || offset >= count) {
    return std::nullopt;
  }
  return offset;
}

}  // namespace

const std::vector<std::string>& handshakeVersions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

struct Server::Task {
  std::string id;
  bool modern = false;             // only requests of the same generation see it
  std::string status = "working";  // working, completed, cancelled
  std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
  std::string createdAt;
  std::string lastUpdatedAt;
  // Null (unlimited) while it runs; once ended, the milliseconds from its
  // creation to the moment it is forgotten.
  Json ttl;
  std::optional<std::chrono::steady_clock::time_point> forgetAt;
  std::string statusMessage;     // the latest progress event while working
  Json result;                   // the tools/call result once ended
  std::vector<Json> waiting;     // tasks/result requests waiting for the end
  std::shared_ptr<Call> call;

  bool terminal() const { return status != "working"; }
  // The task in its generation's shape; in the newer one a completed task
  // carries its result (there is no tasks/result).
  Json toJson(std::chrono::milliseconds pollInterval) const {
    Json task{{"taskId", id}, {"status", status}};
    if (!statusMessage.empty()) task["statusMessage"] = statusMessage;
    task["createdAt"] = createdAt;
    task["lastUpdatedAt"] = lastUpdatedAt;
    task[modern ? "ttlMs" : "ttl"] = ttl;
    task[modern ? "pollIntervalMs" : "pollInterval"] = pollInterval.count();
    if (modern && status == "completed") task["result"] = result;
    return task;
  }
};

struct Server::Call {
  std::string taskId;  // non-empty: runs as this task
  Json id;
  Json progressToken;  // null: no progress wanted
  bool modern = false;
  const Tool* tool = nullptr;
  Json arguments;
  std::optional<std::vector<std::string>> argv;   // built on arrival unless the roots were still on their way
  std::string input;                              // the command's standard input (a course document)
  std::optional<std::vector<std::string>> roots;  // the newer revision: roots sent with the call
  Child child;
  std::atomic<bool> cancelled{false};
  std::thread thread;
};

Server::Server(ServerOptions options, std::vector<Tool> tools, Writer write)
    : options_(std::move(options)), write_(std::move(write)) {
  for (auto& tool : tools) {
    if (!options_.readOnly || tool.hints.readOnly) tools_.push_back(std::move(tool));
  }
  if (options_.pageSize == 0) options_.pageSize = 1;
}

Server::~Server() { shutdown(); }

void Server::send(const Json& message) { write_(message.dump(-1, ' ', false, Json::error_handler_t::replace)); }

void Server::sendResult(const Json& id, Json result, bool modern) {
  if (modern) {
    if (!result.contains("resultType")) result["resultType"] = "complete";
    if (!result.contains("_meta") || !result["_meta"].is_object()) result["_meta"] = Json::object();
    result["_meta"][kServerInfoKey] = serverInfo();
  }
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// No message may pass what the clients accept: data too large to carry
// twice goes once, and data too large for any message becomes a tool error
// that says how to ask for less.
Json Server::fitted(const Call& call, Json result) {
  auto size = [&](const Json& r) {
    return Json{{"jsonrpc", "2.0"}, {"id", call.id}, {"result", r}}
               .dump(-1, ' ', false, Json::error_handler_t::replace)
               .size() +
           1024;  // resultType, _meta and, for a task, the task's own members
  };
  if (size(result) > kMaxMessageBytes && result.contains("structuredContent")) {
    const std::size_t dataBytes = result["structuredContent"].dump(-1, ' ', false, Json::error_handler_t::replace).size();
    result = dataOnce(std::move(result), dataBytes);
    if (size(result) > kMaxMessageBytes) result = tooLargeError(dataBytes, *call.tool);
  }
  if (size(result) > kMaxMessageBytes) {
    // A failure's own text (diagnostics are bounded, but together with the
    // error line they might still be long): keep the lead block, cut.
    Json content = Json::array();
    for (const auto& block : result["content"]) {
      std::string text = block.value("text", "");
      if (text.size() > kMaxMessageBytes / 4) text = text.substr(0, kMaxMessageBytes / 4) + "…";
      content.push_back(Json{{"type", "text"}, {"text", text}});
      if (content.size() == 2) break;
    }
    result = Json{{"content", std::move(content)}, {"isError", true}};
  }
  return result;
}

void Server::sendError(const Json& id, int code, const std::string& message, Json data) {
  Json error{{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = std::move(data);
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
}

void Server::rejectOversizedLine() { sendError(nullptr, kParseError, "Parse error: message too long"); }

void Server::handleLine(std::string_view line) {
  reapFinished();
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty()) return;
  auto parsed = json::parseOrdered(line);
  if (!parsed) {
    sendError(nullptr, kParseError, "Parse error: " + parsed.error().text);
    return;
  }
  const Json& message = *parsed;
  if (!message.is_object()) {
    sendError(nullptr, kInvalidRequest, "Invalid Request: a message is one JSON object");
    return;
  }
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end()) {
    // A response to a request of ours (roots/list).
    if (id == message.end()) {
      sendError(nullptr, kInvalidRequest, "Invalid Request: no method");
    } else {
      handleResponse(message);
    }
    return;
  }
  const Json params = message.contains("params") ? message["params"] : Json();
  if (!method->is_string() || !isVersion2(message)) {
    if (id != message.end() && validId(*id)) sendError(*id, kInvalidRequest, "Invalid Request");
    else if (id != message.end()) sendError(nullptr, kInvalidRequest, "Invalid Request");
    return;
  }
  if (!params.is_null() && !params.is_object()) {
    if (id != message.end()) {
      sendError(validId(*id) ? *id : Json(), kInvalidParams, "Invalid params: params must be an object");
    }
    return;
  }
  if (id == message.end()) {
    handleNotification(method->get<std::string>(), params);
    return;
  }
  if (!validId(*id)) {
    sendError(nullptr, kInvalidRequest, "Invalid Request: the id must be a string or an integer");
    return;
  }
  handleRequest(*id, method->get<std::string>(), params);
}

void Server::handleNotification(const std::string& method, const Json& params) {
  if (method == "notifications/initialized" || method == "notifications/roots/list_changed") {
    askForRoots();
    return;
  }
  if (method != "notifications/cancelled" || !params.is_object()) return;
  auto requestId = params.find("requestId");
  if (requestId == params.end() || !validId(*requestId)) return;
  std::lock_guard lock(mutex_);
  auto it = running_.find(idKey(*requestId));
  if (it == running_.end()) return;
  it->second->cancelled = true;
  it->second->child.cancel();
  changed_.notify_all();
}

void Server::askForRoots() {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    if (!clientHasRoots_) return;
    id = fmt::format("roots-{}", nextRequestId_++);
    rootsRequest_ = id;
  }
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "roots/list"}});
}

// The directories of roots given as [{"uri": "file:///..."}, ...]; other
// schemes and missing directories are left out.
static std::vector<std::string> rootDirectories(const Json& roots) {
  std::vector<std::string> dirs;
  if (!roots.is_array()) return dirs;
  for (const auto& root : roots) {
    if (!root.is_object() || !root.contains("uri") || !root["uri"].is_string()) continue;
    if (auto dir = directoryOfFileUri(root["uri"].get<std::string>())) dirs.push_back(*dir);
  }
  return dirs;
}

void Server::handleResponse(const Json& message) {
  const Json& id = message["id"];
  std::lock_guard lock(mutex_);
  if (!rootsRequest_ || !id.is_string() || id.get<std::string>() != *rootsRequest_) return;
  rootsRequest_.reset();
  // An error answer leaves no roots: no local file is readable through them.
  rootDirs_.clear();
  if (message.contains("result") && message["result"].is_object() && message["result"].contains("roots")) {
    rootDirs_ = rootDirectories(message["result"]["roots"]);
  }
  changed_.notify_all();
}

void Server::handleRequest(const Json& id, const std::string& method, const Json& params) {
  // The newer revision: the version and the client's capabilities travel
  // with every request.
  bool modern = false;
  if (params.is_object() && params.contains("_meta") && params["_meta"].is_object() &&
      params["_meta"].contains(kVersionKey)) {
    const Json& meta = params["_meta"];
    const Json& version = meta[kVersionKey];
    if (!version.is_string() || version.get<std::string>() != kModernVersion) {
      Json supported = modernVersions();
      const std::string requested = version.is_string() ? version.get<std::string>() : version.dump();
      sendError(id, kUnsupportedVersion, "Unsupported protocol version: " + requested,
                Json{{"supported", std::move(supported)}, {"requested", requested}});
      return;
    }
    if (!meta.contains(kCapabilitiesKey) || !meta[kCapabilitiesKey].is_object()) {
      sendError(id, kInvalidParams,
                fmt::format("Invalid _meta envelope for protocol revision {}: {} must be an object", kModernVersion,
                            kCapabilitiesKey));
      return;
    }
    modern = true;
  }

  if (method == "initialize") {
    {
      std::lock_guard lock(mutex_);
      clientHasRoots_ = params.is_object() && params.contains("capabilities") && params["capabilities"].is_object() &&
                        params["capabilities"].contains(kRootsKey);
    }
    std::string version = handshakeVersions().front();
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      const auto& asked = params["protocolVersion"].get_ref<const std::string&>();
      const auto& known = handshakeVersions();
      if (std::find(known.begin(), known.end(), asked) != known.end()) version = asked;
    }
    sendResult(id,
               Json{{"protocolVersion", version}, {"capabilities", handshakeCapabilities()}, {"serverInfo", serverInfo()}},
               false);
  } else if (method == "server/discover") {
    if (!modern) {
      sendError(id, kInvalidParams,
                fmt::format("Request is missing the required _meta envelope for protocol revision {} ({}, {})",
                            kModernVersion, kVersionKey, kCapabilitiesKey));
      return;
    }
    sendResult(id,
               Json{{"supportedVersions", modernVersions()},
                    {"capabilities", modernCapabilities()},
                    {"ttlMs", kToolListTtlMs},
                    {"cacheScope", "public"}},
               true);
  } else if (method == "ping") {
    sendResult(id, Json::object(), modern);
  } else if (method == "tools/list") {
    listTools(id, params, modern);
  } else if (method == "tools/call") {
    callTool(id, params, modern);
  } else if (method.starts_with("tasks/")) {
    handleTaskRequest(id, method, params, modern);
  } else {
    sendError(id, kMethodNotFound, "Method not found: " + method);
  }
}

void Server::listTools(const Json& id, const Json& params, bool modern) {
  std::size_t offset = 0;
  if (params.is_object() && params.contains("cursor") && !params["cursor"].is_null()) {
    const Json& cursor = params["cursor"];
    auto at = cursor.is_string() ? offsetOf(cursor.get<std::string>(), tools_.size()) : std::nullopt;
    if (!at) {
      sendError(id, kInvalidParams, "Invalid params: unknown cursor");
      return;
    }
    offset = *at;
  }
  const std::size_t end = std::min(tools_.size(), offset + options_.pageSize);
  Json list = Json::array();
  for (std::size_t i = offset; i < end; ++i) {
    list.push_back(tools_[i].definition);
    // The newer revision has no per-tool task support: the server decides.
    if (modern) list.back().erase("execution");
  }
  Json result{{"tools", std::move(list)}};
  if (end < tools_.size()) result["nextCursor"] = cursorFor(end);
  if (modern) {
    result["ttlMs"] = kToolListTtlMs;
    result["cacheScope"] = "public";
  }
  sendResult(id, std::move(result), modern);
}

void Server::callTool(const Json& id, const Json& params, bool modern) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    sendError(id, kInvalidParams, "Invalid params: tools/call needs a tool name");
    return;
  }
  const std::string& name = params["name"].get_ref<const std::string&>();
  auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
  if (tool == tools_.end()) {
    sendError(id, kInvalidParams, "Unknown tool: " + name);
    return;
  }
  const Json arguments = params.contains("arguments") ? params["arguments"] : Json();
  if (!arguments.is_null() && !arguments.is_object()) {
    sendError(id, kInvalidParams, "Invalid params: arguments must be an object");
    return;
  }
  Json progressToken;
  if (params.contains("_meta") && params["_meta"].is_object() && params["_meta"].contains("progressToken")) {
    progressToken = params["_meta"]["progressToken"];
    if (!progressToken.is_string() && !progressToken.is_number_integer()) progressToken = nullptr;
  }

  auto call = std::make_shared<Call>();
  call->id = id;
  call->progressToken = progressToken;
  call->modern = modern;
  call->tool = &*tool;
  call->arguments = arguments;

  if (modern) {
    // This revision has no requests from server to client: roots come with
    // the call, asked for by an input_required answer when the call needs
    // them and the client offers them.
    const Json& meta = params["_meta"];
    const bool offersRoots = meta[kCapabilitiesKey].contains(kRootsKey);
    const Json* responses = params.contains("inputResponses") && params["inputResponses"].is_object()
                                ? &params["inputResponses"]
                                : nullptr;
    if (responses != nullptr && responses->contains(kRootsKey) && (*responses)[kRootsKey].is_object()) {
      call->roots = rootDirectories((*responses)[kRootsKey].value("roots", Json::array()));
    } else if (offersRoots && namesLocalFile(*tool, arguments)) {
      sendResult(id,
                 Json{{"resultType", "input_required"},
                      {"inputRequests", Json{{kRootsKey, Json{{"method", "roots/list"}, {"params", Json::object()}}}}}},
                 true);
      return;
    }
  }

  // Wrong arguments are the caller's to correct: a tool error, not a
  // protocol one. A handshake client's roots may still be on their way;
  // then the call's thread waits for them before it looks at paths.
  bool rootsPending = false;
  {
    std::lock_guard lock(mutex_);
    rootsPending = !modern && rootsRequest_.has_value() && namesLocalFile(*tool, arguments);
  }
  if (!rootsPending) {
    const LocalFiles files(allowedDirs(*call), credentialsDirectory());
    auto argv = buildArgv(*tool, arguments, files);
    auto input = argv ? documentInput(*tool, arguments, files) : Result<std::string>(std::string());
    if (!argv || !input) {
      sendResult(id, toolError("invalid arguments: " + (argv ? input.error().text : argv.error().text)), modern);
      return;
    }
    call->argv = std::move(*argv);
    call->input = std::move(*input);
  }

  // A task: the handshake client asks for one with `task`; a client of the
  // newer revision that declares the tasks extension gets one for every
  // long tool (the server decides there, and the call then reports through
  // the task's status, not through progress notifications).
  std::shared_ptr<Task> task;
  if (!modern && params.contains("task") && params["task"].is_object()) {
    if (!runsLong(tool->name)) {
      sendError(id, kInvalidParams, "Invalid params: " + tool->name + " does not run as a task");
      return;
    }
    task = std::make_shared<Task>();
  } else if (modern && runsLong(tool->name) && declaresTasks(params)) {
    task = std::make_shared<Task>();
    task->modern = true;
    call->progressToken = nullptr;
  }
  if (task) {
    task->createdAt = task->lastUpdatedAt = isoNow();
    task->call = call;
  }

  std::lock_guard lock(mutex_);
  if (task) {
    task->id = newTaskId();
    call->taskId = task->id;
    call->id = "task:" + task->id;  // the key in running_; the request itself is answered now
  }
  if (running_.contains(idKey(call->id))) {
    sendError(id, kInvalidRequest, "Invalid Request: a request with this id is still running");
    return;
  }
  if (running_.size() >= options_.maxRunning + options_.maxQueued) {
    sendResult(id,
               toolError(fmt::format("the server is busy: {} calls are running and {} are waiting; retry this call "
                                     "when earlier ones have ended",
                                     active_, running_.size() - active_)),
               modern);
    return;
  }
  if (task) {
    forgetEndedTasks();
    tasks_[task->id] = task;
    if (modern) {
      Json created = task->toJson(options_.taskPollInterval);
      created["resultType"] = "task";
      sendResult(id, std::move(created), true);
    } else {
      sendResult(id, Json{{"task", task->toJson(options_.taskPollInterval)}}, false);
    }
  }
  running_[idKey(call->id)] = call;
  call->thread = std::thread([this, call] { runCall(call); });
}

void Server::endTask(Task& task, const std::string& status, Json result) {
  task.status = status;
  task.result = std::move(result);
  task.lastUpdatedAt = isoNow();
  task.forgetAt = std::chrono::steady_clock::now() + options_.taskRetention;
  task.ttl = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - task.created +
                                                                   options_.taskRetention)
                 .count();
}

// Ended tasks go once their time is up, and the soonest to go first when
// there are too many. A task whose command still runs stays (a cancelled
// one until its command has ended and its waiting requests are answered);
// those are bounded by the calls the server runs at once.
void Server::forgetEndedTasks() {
  const auto now = std::chrono::steady_clock::now();
  auto done = [](const Task& task) { return task.forgetAt.has_value() && !task.call; };
  std::erase_if(tasks_, [&](const auto& entry) { return done(*entry.second) && *entry.second->forgetAt <= now; });
  while (tasks_.size() >= kTasksKept) {
    auto oldest = tasks_.end();
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (done(*it->second) && (oldest == tasks_.end() || *it->second->forgetAt < *oldest->second->forgetAt)) {
        oldest = it;
      }
    }
    if (oldest == tasks_.end()) break;
    tasks_.erase(oldest);
  }
}

void Server::finishTask(const Call& call, std::optional<Json> result) {
  std::vector<Json> waiting;
  Json payload;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(call.taskId);
    if (it == tasks_.end()) return;
    Task& task = *it->second;
    if (!task.terminal()) {
      const bool completed = result.has_value();
      endTask(task, completed ? "completed" : "cancelled",
              completed ? std::move(*result) : toolError("command cancelled"));
    }
    task.call.reset();
    waiting.swap(task.waiting);
    payload = task.result;
  }
  payload["_meta"] = Json{{kRelatedTaskKey, Json{{"taskId", call.taskId}}}};
  for (const auto& id : waiting) sendResult(id, payload, false);
}

void Server::noteTaskProgress(const Call& call, const std::string& event) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(call.taskId);
  if (it == tasks_.end() || it->second->terminal()) return;
  it->second->statusMessage = event;
  it->second->lastUpdatedAt = isoNow();
}

void Server::handleTaskRequest(const Json& id, const std::string& method, const Json& params, bool modern) {
  // The newer revision's extension has no tasks/list and no tasks/result
  // (a completed task carries its result), and adds tasks/update.
  const bool known =
      modern ? method == "tasks/get" || method == "tasks/update" || method == "tasks/cancel"
             : method == "tasks/get" || method == "tasks/result" || method == "tasks/cancel" || method == "tasks/list";
  if (!known) {
    sendError(id, kMethodNotFound, "Method not found: " + method);
    return;
  }
  if (modern && !declaresTasks(params)) {
    sendError(id, kMissingClientCapability, "Missing required client capability",
              Json{{"requiredCapabilities", Json{{"extensions", Json{{kTasksExtension, Json::object()}}}}}});
    return;
  }
  if (method == "tasks/list") {
    Json list = Json::array();
    {
      std::lock_guard lock(mutex_);
      forgetEndedTasks();
      for (const auto& [key, task] : tasks_) {
        if (!task->modern) list.push_back(task->toJson(options_.taskPollInterval));
      }
    }
    sendResult(id, Json{{"tasks", std::move(list)}}, false);
    return;
  }
  if (!params.is_object() || !params.contains("taskId") || !params["taskId"].is_string()) {
    sendError(id, kInvalidParams, "Invalid params: " + method + " needs a taskId");
    return;
  }
  if (method == "tasks/update" && (!params.contains("inputResponses") || !params["inputResponses"].is_object())) {
    sendError(id, kInvalidParams, "Invalid params: tasks/update needs inputResponses");
    return;
  }
  const std::string taskId = params["taskId"].get<std::string>();
  std::unique_lock lock(mutex_);
  forgetEndedTasks();
  auto it = tasks_.find(taskId);
  // A task of the other generation is not this client's to see.
  if (it == tasks_.end() || it->second->modern != modern) {
    lock.unlock();
    sendError(id, kInvalidParams, "Invalid params: no task " + taskId);
    return;
  }
  std::shared_ptr<Task> task = it->second;
  if (method == "tasks/get") {
    Json state = task->toJson(options_.taskPollInterval);
    lock.unlock();
    sendResult(id, std::move(state), modern);
  } else if (method == "tasks/update") {
    // These tasks never ask for input: there is nothing outstanding, and
    // responses to keys that are not outstanding are ignored.
    lock.unlock();
    sendResult(id, Json::object(), true);
  } else if (method == "tasks/cancel") {
    if (task->terminal()) {
      const std::string status = task->status;
      lock.unlock();
      // Cancelling is only a wish in the newer revision: an ended task acknowledges it.
      if (modern) {
        sendResult(id, Json::object(), true);
      } else {
        sendError(id, kInvalidParams, "Invalid params: task " + taskId + " has ended (" + status + ")");
      }
      return;
    }
    task->statusMessage = "cancelled by the client";
    endTask(*task, "cancelled", toolError("command cancelled"));
    if (task->call) {
      task->call->cancelled = true;
      task->call->child.cancel();
      changed_.notify_all();
    }
    Json state = task->toJson(options_.taskPollInterval);
    lock.unlock();
    sendResult(id, modern ? Json::object() : std::move(state), modern);
  } else if (!task->terminal()) {
    task->waiting.push_back(id);  // answered when the task ends
  } else {
    Json payload = task->result;
    lock.unlock();
    payload["_meta"] = Json{{kRelatedTaskKey, Json{{"taskId", taskId}}}};
    sendResult(id, std::move(payload), false);
  }
}

std::vector<std::string> Server::allowedDirs(const Call& call) {
  std::vector<std::string> dirs = options_.allowDirs;
  if (call.modern) {
    if (call.roots) dirs.insert(dirs.end(), call.roots->begin(), call.roots->end());
    return dirs;
  }
  std::unique_lock lock(mutex_);
  if (clientHasRoots_ && namesLocalFile(*call.tool, call.arguments)) {
    // The answer to our roots/list may still be on its way.
    changed_.wait_for(lock, options_.rootsWait, [&] { return !rootsRequest_ || call.cancelled || stopping_; });
  }
  dirs.insert(dirs.end(), rootDirs_.begin(), rootDirs_.end());
  return dirs;
}

// Waits for one of the places where commands run; false when the call was
// cancelled (or the server is stopping) first.
bool Server::waitForPlace(Call& call) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return call.cancelled || stopping_ || active_ < options_.maxRunning; });
  if (call.cancelled || stopping_) return false;
  ++active_;
  return true;
}

void Server::runCall(std::shared_ptr<Call> call) {
  auto finish = [&](std::optional<Json> result) {
    bool answer = false;
    {
      std::lock_guard lock(mutex_);
      running_.erase(idKey(call->id));
      finished_.push_back(call);
      // A cancelled request gets no answer at all.
      answer = result && !call->cancelled;
    }
    if (!call->taskId.empty()) {
      finishTask(*call, answer ? std::optional<Json>(fitted(*call, std::move(*result))) : std::nullopt);
    } else if (answer) {
      sendResult(call->id, fitted(*call, std::move(*result)), call->modern);
    }
  };

  if (!call->argv) {
    const LocalFiles files(allowedDirs(*call), credentialsDirectory());
    auto argv = buildArgv(*call->tool, call->arguments, files);
    auto input = argv ? documentInput(*call->tool, call->arguments, files) : Result<std::string>(std::string());
    if (!argv || !input) {
      finish(toolError("invalid arguments: " + (argv ? input.error().text : argv.error().text)));
      return;
    }
    call->argv = std::move(*argv);
    call->input = std::move(*input);
  }
  const std::vector<std::string>& argv = *call->argv;
  if (!waitForPlace(*call)) {
    finish(std::nullopt);
    return;
  }

  int64_t progress = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  auto notify = [&](const std::string& message) {
    send(Json{{"jsonrpc", "2.0"},
              {"method", "notifications/progress"},
              {"params", Json{{"progressToken", call->progressToken}, {"progress", ++progress}, {"message", message}}}});
    lastProgress = std::chrono::steady_clock::now();
  };
  const auto started = std::chrono::steady_clock::now();
  // A task also keeps the latest event as its status message.
  auto onErrLine = [&](std::string_view line) {
    const bool tell = !call->progressToken.is_null();
    if ((!tell && call->taskId.empty()) || call->cancelled) return;
    auto event = progressEvent(line);
    if (!event) return;
    if (!call->taskId.empty()) noteTaskProgress(*call, *event);
    if (tell) notify(*event);
  };
  // Long commands say little for minutes (a review, a build): the client
  // still hears that the call is alive, so its time-out can be reset.
  auto onIdle = [&] {
    if (call->progressToken.is_null() || call->cancelled) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastProgress < options_.progressInterval) return;
    notify(fmt::format(R"({{"event":"running","seconds":{}}})",
                       std::chrono::duration_cast<std::chrono::seconds>(now - started).count()));
  };
  ChildLimits limits = options_.limits;
  limits.tick = std::min(limits.tick, options_.progressInterval);
  auto run = call->child.run(options_.cliPath, argv, limits, onErrLine, onIdle, call->input);
  // Clients hand notifications to their handlers a turn later than
  // responses; read in one chunk with the result, the last progress
  // notification would find its request already settled. A short gap puts
  // them in separate reads.
  if (progress > 0) std::this_thread::sleep_until(lastProgress + kProgressGap);

  {
    std::lock_guard lock(mutex_);
    --active_;
    changed_.notify_all();
  }
  if (run && run->end == ChildEnd::Cancelled) {
    finish(std::nullopt);
    return;
  }
  finish(run ? callResult(*run, call->modern, options_.limits, call->tool) : toolError(run.error().text));
}

void Server::reapFinished() {
  std::vector<std::shared_ptr<Call>> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (auto& call : done) {
    if (call->thread.joinable()) call->thread.join();
  }
}

void Server::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, call] : running_) {
      call->cancelled = true;
      call->child.cancel();
    }
    changed_.notify_all();
  }
  for (;;) {
    reapFinished();
    std::lock_guard lock(mutex_);
    if (running_.empty() && finished_.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vantorel::mcp
