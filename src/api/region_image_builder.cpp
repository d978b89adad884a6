/*
 * Talks to a region's image builder and returns the answers as plain text for the caller to
 * interpret. A status or info path first gets its build id and is then resolved against the base
 * URL, while SubmitBuild resolves its path directly. The responses all end in
 * parseRegionImageBuildResponse, which alone decides between success and error.
 */
#include "api/region_image_builder.hpp"

#include <fmt/format.h>

#include "support/gofmt.hpp"
#include "support/log.hpp"
#include "support/redact.hpp"

namespace vantorel::api {
namespace {

constexpr std::chrono::seconds kRequestTimeout{30};

}  // namespace

RegionImageBuildClient::RegionImageBuildClient(std::string regionURL, std::string token)
    : baseURL_(std::move(regionURL)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  // Registered while the token is still intact; it is moved into the headers below.
  redact::addSecret(token);
  http::ClientOptions options;
  options.timeout = kRequestTimeout;
  options.defaultHeaders = {{"Authorization", std::move(token)}, {"Request-Src", "1"}, {"Platform-Id", "1"}};
  options.beforeRequest = [](const http::Request& request) {
    auto& logger = log::api();
    if (!logger.enabled(log::Level::Debug)) return;
    logger.debug("发送 region 镜像构建请求", {{"method", request.method}, {"url", request.url}});
  };
  options.afterResponse = [](const http::Request& request, const http::Response& response) {
    auto& logger = log::api();
    if (!logger.enabled(log::Level::Info)) return;
    logger.info("收到 region 镜像构建响应", {{"method", request.method},
                                             {"url", request.url},
                                             {"status_code", int64_t{response.status}},
                                             {"duration_ms", int64_t{response.elapsed.count()}}});
  };
  http_ = std::make_unique<http::HttpClient>(std::move(options));
}

// An empty path gives the base URL without a trailing slash, unlike RegionClient::resolvePath,
// which appends one.
std::string RegionImageBuildClient::resolvePath(std::string_view path) const {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  if (path.empty()) return baseURL_;
  return baseURL_ + (path.starts_with('/') ? "" : "/") + std::string(path);
}

// "/b/:build_id/x/:build_id" with id 7 becomes "/b/7/x/7". The ids are filled in before resolving,
// so absolute URLs may hold the placeholder too. A path without it is used unchanged, and the id
// is then not sent at all.
std::string RegionImageBuildClient::resolveBuildPath(std::string_view path, int64_t buildID) const {
  static constexpr std::string_view kPlaceholder = ":build_id";
  const std::string id = std::to_string(buildID);
  std::string filled;
  for (;;) {
    const std::size_t at = path.find(kPlaceholder);
    if (at == std::string_view::npos) break;
    filled.append(path.substr(0, at)).append(id);
    // Moves past the placeholder just handled, so the search goes on in the remaining text and the
    // loop ends.
    path.remove_prefix(at + kPlaceholder.size());
  }
  filled.append(path);
  return resolvePath(filled);
}

Result<std::string> RegionImageBuildClient::BuildStatus(std::string_view path, int64_t buildID) const {
  return parseRegionImageBuildResponse(http_->get(resolveBuildPath(path, buildID)));
}

// Takes the same steps as BuildStatus; the path given by the caller is what selects the
// information endpoint.
Result<std::string> RegionImageBuildClient::BuildInfo(std::string_view path, int64_t buildID) const {
  return parseRegionImageBuildResponse(http_->get(resolveBuildPath(path, buildID)));
}

Result<std::string> RegionImageBuildClient::SubmitBuild(const std::string& path, const std::string& payload) const {
  return parseRegionImageBuildResponse(http_->postMultipart(resolvePath(path), {http::FormPart{"payload", payload}}));
}

Result<std::string> RegionImageBuildClient::parseRegionImageBuildResponse(Result<http::Response> response) {
  auto& logger = log::api();
  if (!response) {
    logger.error("region 镜像构建请求失败", {{"error", response.error().text}});
    return fail("请求失败: " + response.error().text);
  }
  // A view into response->body, valid until that string is moved; the success branch moves it as
  // its last step.
  const std::string_view body = gofmt::trimSpace(response->body);
  // Statuses below 400 count as success, redirects included. A blank body becomes "{}", so a
  // caller parsing JSON gets an empty object; other bodies are returned untrimmed.
  if (response->status < 400) {
    if (body.empty()) return std::string("{}");
    return std::move(response->body);
  }
  logger.error("region 镜像构建接口返回错误", {{"body", std::string(body)}, {"status_code", int64_t{response->status}}});
  // Gives a blank answer a readable text: a 503 without a body becomes "[503] 请求失败".
  if (body.empty()) return fail(fmt::format("[{}] 请求失败", response->status));
  return fail(fmt::format("[{}] {}", response->status, body));
}

}  // namespace vantorel::api
