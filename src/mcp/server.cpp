#include "mcp/server.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "mcp/call_result.hpp"
#include "support/json.hpp"

namespace vantorel::mcp {
namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kUnsupportedVersion = -32022;

constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";

constexpr std::chrono::milliseconds kProgressGap{25};

// The tool list changes only with a new server process.
constexpr int64_t kToolListTtlMs = 5 * 60 * 1000;

Json serverInfo() { return Json{{"name", "vantorel-mcp"}, {"version", VANTOREL_VERSION}}; }

Json capabilities() { return Json{{"tools", Json{{"listChanged", false}}}}; }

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

struct Server::Call {
  Json id;
  Json progressToken;  // null: no progress wanted
  bool modern = false;
  const Tool* tool = nullptr;
  std::vector<std::string> argv;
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
  if (modern) result["resultType"] = "complete";
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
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
    // A response to a request of ours: this server sends none.
    if (id == message.end()) sendError(nullptr, kInvalidRequest, "Invalid Request: no method");
    return;
  }
  const Json params = message.contains("params") ? message["params"] : Json();
  if (!method->is_string() || (!params.is_null() && !params.is_object()) || !isVersion2(message)) {
    if (id != message.end() && validId(*id)) sendError(*id, kInvalidRequest, "Invalid Request");
    else if (id != message.end()) sendError(nullptr, kInvalidRequest, "Invalid Request");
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
  if (method != "notifications/cancelled" || !params.is_object()) return;  // initialized and the rest: nothing to do
  auto requestId = params.find("requestId");
  if (requestId == params.end() || !validId(*requestId)) return;
  std::lock_guard lock(mutex_);
  auto it = running_.find(idKey(*requestId));
  if (it == running_.end()) return;
  it->second->cancelled = true;
  it->second->child.cancel();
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
      Json supported = Json::array({kModernVersion});
      for (const auto& v : handshakeVersions()) supported.push_back(v);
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
    std::string version = handshakeVersions().front();
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      const auto& asked = params["protocolVersion"].get_ref<const std::string&>();
      const auto& known = handshakeVersions();
      if (std::find(known.begin(), known.end(), asked) != known.end()) version = asked;
    }
    sendResult(id, Json{{"protocolVersion", version}, {"capabilities", capabilities()}, {"serverInfo", serverInfo()}},
               false);
  } else if (method == "server/discover") {
    if (!modern) {
      sendError(id, kInvalidParams,
                fmt::format("Request is missing the required _meta envelope for protocol revision {} ({}, {})",
                            kModernVersion, kVersionKey, kCapabilitiesKey));
      return;
    }
    sendResult(id,
               Json{{"supportedVersions", Json::array({kModernVersion})},
                    {"capabilities", capabilities()},
                    {"ttlMs", kToolListTtlMs},
                    {"cacheScope", "public"},
                    {"_meta", Json{{kServerInfoKey, serverInfo()}}}},
               true);
  } else if (method == "ping") {
    sendResult(id, Json::object(), modern);
  } else if (method == "tools/list") {
    listTools(id, params, modern);
  } else if (method == "tools/call") {
    callTool(id, params, modern);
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
  for (std::size_t i = offset; i < end; ++i) list.push_back(tools_[i].definition);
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

  // Wrong arguments are the caller's to correct: a tool error, not a
  // protocol one.
  auto argv = buildArgv(*tool, arguments);
  if (!argv) {
    sendResult(id, toolError("invalid arguments: " + argv.error().text), modern);
    return;
  }

  auto call = std::make_shared<Call>();
  call->id = id;
  call->progressToken = progressToken;
  call->modern = modern;
  call->tool = &*tool;
  call->argv = std::move(*argv);
  {
    std::lock_guard lock(mutex_);
    if (running_.contains(idKey(id))) {
      sendError(id, kInvalidRequest, "Invalid Request: a request with this id is still running");
      return;
    }
    if (running_.size() >= options_.maxRunning) {
      sendResult(id, toolError(fmt::format("{} commands are running already; try again when one ends",
                                           running_.size())),
                 modern);
      return;
    }
    running_[idKey(id)] = call;
    call->thread = std::thread([this, call] { runCall(call); });
  }
}

void Server::runCall(std::shared_ptr<Call> call) {
  int64_t progress = 0;
  std::chrono::steady_clock::time_point lastProgress;
  auto onErrLine = [&](std::string_view line) {
    if (call->progressToken.is_null() || call->cancelled) return;
    auto event = progressEvent(line);
    if (!event) return;
    send(Json{{"jsonrpc", "2.0"},
              {"method", "notifications/progress"},
              {"params", Json{{"progressToken", call->progressToken}, {"progress", ++progress}, {"message", *event}}}});
    lastProgress = std::chrono::steady_clock::now();
  };
  auto run = call->child.run(options_.cliPath, call->argv, options_.limits, onErrLine);
  // Clients hand notifications to their handlers a turn later than
  // responses; read in one chunk with the result, the last progress
  // notification would find its request already settled. A short gap puts
  // them in separate reads.
  if (progress > 0) std::this_thread::sleep_until(lastProgress + kProgressGap);

  std::lock_guard lock(mutex_);
  running_.erase(idKey(call->id));
  finished_.push_back(call);
  // A cancelled request gets no answer at all.
  if (call->cancelled || (run && run->end == ChildEnd::Cancelled)) return;
  Json result = run ? callResult(*run, call->modern, options_.limits) : toolError(run.error().text);
  sendResult(call->id, std::move(result), call->modern);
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
    for (auto& [key, call] : running_) {
      call->cancelled = true;
      call->child.cancel();
    }
  }
  for (;;) {
    reapFinished();
    std::lock_guard lock(mutex_);
    if (running_.empty() && finished_.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vantorel::mcp
