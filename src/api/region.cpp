#include "api/region.hpp"

#include <fmt/format.h>

#include "support/base64.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace vantorel::api {
namespace {

bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct regionRespMessage {
  int64_t code = 0;
  std::string message;
  std::string_view data;
};

// Reads {"code","message","data"} straight from the body so that `data` stays
// a view into it. Go's decoder rules: names match case-insensitively, later
// duplicates win, null leaves the zero value, a wrong member type fails.
std::optional<regionRespMessage> decoderegionRespMessage(std::string_view body) {
  if (!json::validate(body)) return std::nullopt;
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  if (body.compare(start, 4, "null") == 0) return regionRespMessage{};
  auto members = json::objectMembers(body);
  if (!members) return std::nullopt;
  regionRespMessage envelope;
  for (const auto& member : *members) {
    const bool isNull = member.value == "null";
    if (sameFold(member.name, "code")) {
      if (isNull) continue;
      auto code = gofmt::parseInt64(member.value);
      if (!code) return std::nullopt;
      envelope.code = *code;
    } else if (sameFold(member.name, "message")) {
      if (isNull) continue;
      if (member.value.empty() || member.value.front() != '"') return std::nullopt;
      auto text = json::unquote(member.value);
      if (!text) return std::nullopt;
      envelope.message = std::move(*text);
    } else if (sameFold(member.name, "data")) {
      envelope.data = member.value;
    }
  }
  return envelope;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

Params assemble(std::string content, const std::string& cert, const std::vector<Params>& extra) {
  Params fields{{"content", std::move(content)}, {"cert", cert}};
  for (const auto& map : extra) {
    for (const auto& [key, value] : map) fields[key] = value;
  }
  return fields;
}

}  // namespace

RegionClient::RegionClient(std::string baseURL, std::string token, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  http::ClientOptions options;
  options.timeout = timeout;
  options.defaultHeaders = {{"Authorization", std::move(token)}, {"Request-Src", "1"}, {"Platform-Id", "1"}};
  options.beforeRequest = [](const http::Request& request) {
    auto& logger = log::api();
    if (!logger.enabled(log::Level::Debug)) return;
    logger.debug("发送 region API 请求", {{"method", request.method}, {"url", request.url}});
  };
  options.afterResponse = [](const http::Request& request, const http::Response& response) {
    auto& logger = log::api();
    if (!logger.enabled(log::Level::Info)) return;
    logger.info("收到 region API 响应", {{"method", request.method},
                                         {"url", request.url},
                                         {"status_code", int64_t{response.status}},
                                         {"duration_ms", int64_t{response.elapsed.count()}}});
  };
  http_ = std::make_unique<http::HttpClient>(std::move(options));
}

RegionClient NewRegionClient(std::string baseURL, std::string token) {
  return RegionClient(std::move(baseURL), std::move(token));
}

std::string RegionClient::resolvePath(std::string_view path) const {
  if (hasPrefix(path, "http://") || hasPrefix(path, "https://")) return std::string(path);
  std::string url = baseURL_;
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

Result<RawJson> RegionClient::parseRegionResponse(Result<http::Response> response) {
  auto& logger = log::api();
  if (!response) {
    logger.error("region API 请求失败", {{"error", response.error().text}});
    return fail("请求失败: " + response.error().text);
  }
  const int64_t httpStatus = response->status;
  auto envelope = decoderegionRespMessage(response->body);
  if (httpStatus >= 400) {
    if (!envelope || envelope->message.empty()) {
      logger.error("region API 返回错误", {{"body", response->body}, {"status_code", httpStatus}});
      return fail(fmt::format("[{}] {}", httpStatus, response->body));
    }
    logger.error("region API 返回错误", {{"message", envelope->message}, {"status_code", httpStatus}});
    return fail(fmt::format("[{}] {}", httpStatus, envelope->message));
  }
  if (!envelope) {
    logger.error("region API 响应解析失败", {{"body", response->body}, {"status_code", httpStatus}});
    return fail(fmt::format("[{}] 响应格式错误", httpStatus));
  }
  if (envelope->code != 0) {
    logger.error("region API 请求失败", {{"code", envelope->code}, {"message", envelope->message}});
    return fail(fmt::format("[code={}] {}", envelope->code, envelope->message));
  }
  const std::string_view body = response->body;
  const std::size_t offset = envelope->data.empty() ? 0 : static_cast<std::size_t>(envelope->data.data() - body.data());
  const std::size_t length = envelope->data.size();
  return RawJson(std::move(response->body), offset, length);
}

Result<RawJson> RegionClient::postFields(std::string_view path, const Params& fields) const {
  std::vector<http::FormPart> parts;
  parts.reserve(fields.size());
  for (const auto& [name, value] : fields) parts.push_back(http::FormPart{.name = name, .value = value});
  return parseRegionResponse(http_->postMultipart(resolvePath(path), std::move(parts)));
}

Result<RawJson> RegionClient::PostFormEncoded(std::string_view path, const nlohmann::json& content,
                                              const std::string& cert, const std::vector<Params>& extra) const {
  return postFields(path, assemble(base64::encode(json::marshal(content)), cert, extra));
}

Result<RawJson> RegionClient::PostFormEncoded(std::string_view path, const nlohmann::ordered_json& content,
                                              const std::string& cert, const std::vector<Params>& extra) const {
  return postFields(path, assemble(base64::encode(json::marshal(content)), cert, extra));
}

Result<RawJson> RegionClient::PostFormRaw(std::string_view path, const std::string& content, const std::string& cert,
                                          const std::vector<Params>& extra) const {
  return postFields(path, assemble(content, cert, extra));
}

Result<RawJson> RegionClient::PostForm(std::string_view path, const Params& fields) const {
  return postFields(path, fields);
}

Result<RawJson> RegionClient::GetWithParams(std::string_view path, const Params& params) const {
  return parseRegionResponse(http_->get(resolvePath(path), params));
}

Result<RawJson> RegionClient::SaveImageList(std::string_view path, const std::string& content) const {
  return postFields(path, {{"content", content}});
}

Result<RawJson> RegionClient::Detect(const std::string& content) const {
  return postFields("/api/v4/virtual-resource/detect", {{"content", content}});
}

}  // namespace vantorel::api
