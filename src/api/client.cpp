/*
 * Sends platform requests and turns each answer into its bare data or a readable failure. New
 * prepares the HTTP client with headers, a timeout and logging hooks; the Get and Post helpers
 * then pass whatever comes back through parse, so endpoint methods share one set of error rules.
 */
#include "api/client.hpp"

#include <fmt/format.h>

#include "api/envelope.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/redact.hpp"

namespace vantorel::api {
namespace {

constexpr std::chrono::seconds kRequestTimeout{30};

}  // namespace

Client::Client(std::string baseApi, std::string tenantUUID, std::unique_ptr<http::HttpClient> http)
    : baseApi_(std::move(baseApi)), tenantUUID_(std::move(tenantUUID)), http_(std::move(http)) {}

// Trailing slashes are dropped before "/api" is added, so a base ending in "//" does not yield a
// doubled slash in the paths.
std::shared_ptr<Client> Client::New(std::string baseURL, std::string jwtToken, std::string tenantUUID) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  // The token is registered for masking before a request can log anything, and before it is moved
  // into the headers below, which leaves this variable without a usable value.
  redact::addSecret(jwtToken);
  http::ClientOptions options;
  options.timeout = kRequestTimeout;
  options.defaultHeaders = {{"Authorization", std::move(jwtToken)}, {"Request-Src", "1"}, {"Platform-Id", "1"}};
  options.beforeRequest = [](const http::Request& request) {
    auto& logger = log::api();
    // Leaving early avoids building the log fields when the level is off.
    if (!logger.enabled(log::Level::Debug)) return;
    logger.debug("发送岚桉 API 请求", {{"method", request.method}, {"url", request.url}});
  };
  options.afterResponse = [](const http::Request& request, const http::Response& response) {
    auto& logger = log::api();
    if (!logger.enabled(log::Level::Info)) return;
    logger.info("收到岚桉 API 响应", {{"method", request.method},
                                      {"url", request.url},
                                      {"status_code", int64_t{response.status}},
                                      {"duration_ms", int64_t{response.elapsed.count()}}});
  };
  auto http = std::make_unique<http::HttpClient>(std::move(options));
  return std::shared_ptr<Client>(new Client(baseURL + "/api", std::move(tenantUUID), std::move(http)));
}

// Checks run from the outside in: transport, envelope format, HTTP status, then the envelope's own
// code. The first that fails decides the error text.
Result<RawJson> Client::parse(Result<http::Response> response) {
  auto& logger = log::api();
  if (!response) {
    logger.error("岚桉 API 请求失败", {{"error", response.error().text}});
    return fail("请求失败: " + response.error().text);
  }
  const long httpStatus = response->status;
  // Decoding comes before the status check because an error status takes its message from the
  // envelope. A 502 with an HTML body is therefore reported as a format error, "[502] 响应格式错误".
  auto envelope = decodeEnvelope(response->body, "status");
  if (!envelope) {
    logger.error("岚桉 API 响应解析失败", {{"body", response->body}, {"status_code", int64_t{httpStatus}}});
    return fail(fmt::format("[{}] 响应格式错误", httpStatus));
  }
  if (httpStatus >= 400) {
    logger.error("岚桉 API 返回错误",
                 {{"body", response->body}, {"message", envelope->message}, {"status_code", int64_t{httpStatus}}});
    return fail(fmt::format("[{}] {}", httpStatus, envelope->message));
  }
  // Only negative codes fail; a positive code passes as success. The brackets then hold this code
  // and not the HTTP status, so code -3 under status 200 starts with "[-3]".
  if (envelope->code < 0) {
    logger.error("岚桉 API 请求失败",
                 {{"body", response->body}, {"message", envelope->message}, {"status_code", int64_t{httpStatus}}});
    return fail(fmt::format("[{}] {}", envelope->code, envelope->message));
  }
  // The data is a view into the body, so the body is handed over with it; the view alone would
  // dangle once the response is gone.
  return dataInBody(std::move(response->body), envelope->data);
}

Result<RawJson> Client::Get(const std::string& url, const Params& params) const {
  return parse(http_->get(url, params));
}

Result<RawJson> Client::PostForm(const std::string& url, const Params& params) const {
  return parse(http_->postForm(url, params));
}

Result<RawJson> Client::PostJSON(const std::string& url, std::string body) const {
  return parse(http_->postJSON(url, std::move(body)));
}

Result<RawJson> Client::PostJSON(const std::string& url, const nlohmann::json& body) const {
  return PostJSON(url, json::marshal(body));
}

// A separate overload keeps the members in insertion order; converting to nlohmann::json would
// sort them by key.
Result<RawJson> Client::PostJSON(const std::string& url, const nlohmann::ordered_json& body) const {
  return PostJSON(url, json::marshal(body));
}

}  // namespace vantorel::api
