/*
 * Sends requests to a region's virtual-resource services and turns each answer into its data or an
 * error. The POST methods prepare a field map, and postFields makes multipart parts of it;
 * GetWithParams sends a query instead. Both routes pass through resolvePath for the address and
 * parseRegionResponse for the answer. The token, the certificate and the content of the signed
 * payloads are registered for redaction before the request that carries them is sent.
 */
#include "api/region.hpp"

#include <fmt/format.h>

#include "api/envelope.hpp"
#include "support/base64.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/redact.hpp"

namespace vantorel::api {
namespace {

// substr stops at the end of `s`, so a text shorter than the prefix compares unequal instead of
// throwing.
bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The extra maps are applied last and may replace `content` and `cert` too. With {a: 1} followed
// by {a: 2}, the field a goes out as 2.
Params assemble(std::string content, const std::string& cert, const std::vector<Params>& extra) {
  redact::addSecret(cert);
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
  // Has to come before the token is moved into the headers below; after that move its value is
  // unspecified.
  redact::addSecret(token);
  http::ClientOptions options;
  options.timeout = timeout;
  options.defaultHeaders = {{"Authorization", std::move(token)}, {"Request-Src", "1"}, {"Platform-Id", "1"}};
  // Neither hook captures anything, so both stay valid when the RegionClient is moved.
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
  // Comes last because the options are moved into the client; a setting made after this line would
  // not reach it.
  http_ = std::make_unique<http::HttpClient>(std::move(options));
}

RegionClient NewRegionClient(std::string baseURL, std::string token) {
  return RegionClient(std::move(baseURL), std::move(token));
}

std::string RegionClient::resolvePath(std::string_view path) const {
  if (hasPrefix(path, "http://") || hasPrefix(path, "https://")) return std::string(path);
  std::string url = baseURL_;
  // The empty test must stand first, since front() on an empty view is undefined.
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

// Takes the result by value so that the body can be moved out on success. The order of the checks
// decides which error the caller sees: transport, HTTP status, envelope shape, then `code`.
Result<RawJson> RegionClient::parseRegionResponse(Result<http::Response> response) {
  auto& logger = log::api();
  if (!response) {
    logger.error("region API 请求失败", {{"error", response.error().text}});
    return fail("请求失败: " + response.error().text);
  }
  const int64_t httpStatus = response->status;
  // regionRespMessage: {"code","message","data"}
  auto envelope = decodeEnvelope(response->body, "code");
  if (httpStatus >= 400) {
    // Uses the envelope's message when there is one, else the whole body: a 403 with message
    // "denied" gives "[403] denied", a 502 with an HTML page gives "[502] " and that page.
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
  // The "code=" in the text tells a service code from an HTTP status: code 7 reads "[code=7] ...".
  if (envelope->code != 0) {
    logger.error("region API 请求失败", {{"code", envelope->code}, {"message", envelope->message}});
    return fail(fmt::format("[code={}] {}", envelope->code, envelope->message));
  }
  // The body is moved out here, so `response` must not be read after this line.
  return dataInBody(std::move(response->body), envelope->data);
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

// ordered_json holds its members in insertion order, nlohmann::json sorted by key. Converting one
// to the other before the call can therefore change the encoded content.
Result<RawJson> RegionClient::PostFormEncoded(std::string_view path, const nlohmann::ordered_json& content,
                                              const std::string& cert, const std::vector<Params>& extra) const {
  return postFields(path, assemble(base64::encode(json::marshal(content)), cert, extra));
}

Result<RawJson> RegionClient::PostFormRaw(std::string_view path, const std::string& content, const std::string& cert,
                                          const std::vector<Params>& extra) const {
  // The content handed over as is: the signed resource payload.
  redact::addSecret(content);
  return postFields(path, assemble(content, cert, extra));
}

Result<RawJson> RegionClient::PostForm(std::string_view path, const Params& fields) const {
  return postFields(path, fields);
}

Result<RawJson> RegionClient::GetWithParams(std::string_view path, const Params& params) const {
  return parseRegionResponse(http_->get(resolvePath(path), params));
}

Result<RawJson> RegionClient::SaveImageList(std::string_view path, const std::string& content) const {
  redact::addSecret(content);
  return postFields(path, {{"content", content}});
}

Result<RawJson> RegionClient::Detect(const std::string& content) const {
  // The signed detection payload.
  redact::addSecret(content);
  return postFields("/api/v4/virtual-resource/detect", {{"content", content}});
}

}  // namespace vantorel::api
