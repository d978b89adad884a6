// Following a build on the region image builder: one status query, or
// polling until a final state and then fetching the build's information.
#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "api/region_image_builder.hpp"
#include "service/image_builder.hpp"
#include "support/clock.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace vantorel::service {
namespace {

// Owns the client, so the query object must stay alive for as long as requests are made through
// it. The path has already been trimmed or replaced by the default.
struct RegionBuildQuery {
  std::unique_ptr<api::RegionImageBuildClient> client;
  std::string statusPath;
};

// Keeps the answer's text next to its summary, because the text is printed as it came while the
// summary steers the polling.
struct RegionBuildStatus {
  std::string body;
  BuildStatusSummary summary;
};

bool blank(std::string_view s) { return gofmt::trimSpace(s).empty(); }

// "  " gives the fallback and " /s " gives "/s". The view points into `path`, so the result is
// copied into a new string before returning.
std::string pathOrDefault(const std::string& path, std::string_view fallback) {
  const std::string_view trimmed = gofmt::trimSpace(path);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

// Shared entry check of the single query and the wait. The client is constructed only after the
// three tests pass, and the first failing one decides the message.
Result<RegionBuildQuery> prepareRegionBuildQuery(const std::string& regionURL, const std::string& regionToken,
                                                 int64_t buildID, const std::string& statusPath) {
  if (blank(regionURL)) return fail("region_url 不能为空");
  if (blank(regionToken)) return fail("region_token 不能为空");
  if (buildID <= 0) return fail("build_id 必须大于 0");
  return RegionBuildQuery{std::make_unique<api::RegionImageBuildClient>(regionURL, regionToken),
                          pathOrDefault(statusPath, api::kDefaultBuildStatusPath)};
}

Result<RegionBuildStatus> queryRegionBuildStatus(const api::RegionImageBuildClient& client,
                                                 const std::string& statusPath, int64_t buildID) {
  auto body = client.BuildStatus(statusPath, buildID);
  if (!body) return std::unexpected(body.error());
  // Used for broken JSON and for members of the wrong type alike; a failed request is returned
  // above without this prefix.
  auto decodeFailed = [](const Error& cause) { return fail("解析构建状态响应失败: " + cause.text); };
  auto answer = json::parse(*body);
  if (!answer) return decodeFailed(answer.error());
  int64_t id = 0;
  std::string uuid, status;
  // The three reads finish before the loop looks at them, so with several bad members the error
  // reported is the first in the order id, uuid, status.
  for (auto read : {json::read(*answer, "id", id), json::read(*answer, "uuid", uuid),
                    json::read(*answer, "status", status)}) {
    if (!read) return decodeFailed(read.error());
  }
  // Moving the body out is fine at this point: the parsed value and the three locals hold their
  // own data and do not refer to it.
  return RegionBuildStatus{std::move(*body), summarizeBuildStatus(id, uuid, status)};
}

// `out` must already hold the opening brace. At size 1 nothing has been written, so no comma is
// added: "{" grows to {"build_id": and, once a value follows, the next field starts with a comma.
// The name is not escaped, so pass plain literals.
void appendField(std::string& out, std::string_view name) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += name;
  out += "\":";
}

void appendCommon(std::string& out, int64_t buildID, const std::string& rawStatus, bool terminal, bool success,
                  const std::string& status) {
  appendField(out, "build_id");
  out += std::to_string(buildID);
  if (!rawStatus.empty()) {
    appendField(out, "raw_status");
    // The raw status is free text from the builder and needs quoting and escaping, unlike the body
    // below.
    json::appendQuoted(out, rawStatus);
  }
  appendField(out, "is_terminal");
  out += terminal ? "true" : "false";
  appendField(out, "is_success");
  out += success ? "true" : "false";
  appendField(out, "status");
  // The body goes in as nested JSON, not as a string, so it has to be valid JSON;
  // queryRegionBuildStatus has parsed it before it gets here.
  json::appendCompact(out, status);
}

// A poll interval far beyond any real wait must not overflow the clock.
clock::Duration pollInterval(int64_t seconds) {
  // The division by 1,000,000,000 takes the clock to count nanoseconds. With a 64-bit count the
  // limit is 9,223,372,036 seconds, and one second more yields the maximum duration instead of
  // wrapping.
  constexpr int64_t kMaxSeconds = std::numeric_limits<clock::Duration::rep>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) return clock::Duration::max();
  return std::chrono::seconds(seconds);
}

}  // namespace

// The id and uuid have no influence on the result. " Failed " gives the status "Failed" with
// terminal true and success false; an unknown or empty status is not final, so a wait keeps
// polling on it.
BuildStatusSummary summarizeBuildStatus(int64_t, std::string_view, std::string_view status) {
  static constexpr std::array<std::string_view, 5> kFinal = {"success", "failed", "error", "stopped", "canceled"};
  BuildStatusSummary summary{std::string(gofmt::trimSpace(status))};
  // The lower-case copy serves the comparisons only, which leaves the case of the reported status
  // alone.
  const std::string lower = text::asciiLower(summary.status);
  for (auto state : kFinal) summary.terminal = summary.terminal || lower == state;
  // "success" is also in kFinal, so a successful summary is a terminal one too. Keep it there, or
  // WaitBuild would poll past a finished build.
  summary.success = lower == "success";
  return summary;
}

std::string QueryImageBuildStatusResult::toJSON() const {
  std::string out = "{";
  appendCommon(out, buildID, rawStatus, isTerminal, isSuccess, status);
  return out + "}";
}

std::string WaitImageBuildResult::toJSON() const {
  std::string out = "{";
  appendCommon(out, buildID, rawStatus, isTerminal, isSuccess, status);
  // Like the status body, the information is inserted as JSON, so it must have been validated;
  // WaitBuild does so before storing it. It is empty after a timeout.
  if (!info.empty()) {
    appendField(out, "info");
    json::appendCompact(out, info);
  }
  appendField(out, "attempts");
  out += std::to_string(attempts);
  appendField(out, "timed_out");
  out += timedOut ? "true" : "false";
  return out + "}";
}

Result<QueryImageBuildStatusResult> ImageBuildService::QueryBuildStatus(const std::string& regionURL,
                                                                        const std::string& regionToken,
                                                                        int64_t buildID,
                                                                        const std::string& statusPath) const {
  auto query = prepareRegionBuildQuery(regionURL, regionToken, buildID, statusPath);
  if (!query) return std::unexpected(query.error());
  auto answer = queryRegionBuildStatus(*query->client, query->statusPath, buildID);
  if (!answer) return std::unexpected(answer.error());
  // The id reported is the one the caller asked for, not the `id` member of the answer.
  return QueryImageBuildStatusResult{buildID, std::move(answer->summary.status), answer->summary.terminal,
                                     answer->summary.success, std::move(answer->body)};
}

Result<WaitImageBuildResult> ImageBuildService::WaitBuild(const std::string& regionURL,
                                                          const std::string& regionToken, int64_t buildID,
                                                          const std::string& statusPath, const std::string& infoPath,
                                                          int64_t pollIntervalSeconds, int64_t maxAttempts) const {
  auto query = prepareRegionBuildQuery(regionURL, regionToken, buildID, statusPath);
  if (!query) return std::unexpected(query.error());
  if (pollIntervalSeconds < 0) return fail("poll_interval_seconds 不能小于 0");
  // The loop queries before it looks at the limit, so a limit of 0 could not be honoured and is
  // refused. An interval of 0 is allowed and polls without a pause.
  if (maxAttempts <= 0) return fail("max_attempts 必须大于 0");
  const std::string info = pathOrDefault(infoPath, api::kDefaultBuildInfoPath);

  WaitImageBuildResult result;
  for (int64_t attempt = 1;; ++attempt) {
    auto answer = queryRegionBuildStatus(*query->client, query->statusPath, buildID);
    if (!answer) return std::unexpected(answer.error());
    // Rebuilt on each round, so the result describes the latest answer. The values are positional
    // and must follow the member order of WaitImageBuildResult: the {} is `info`, then come
    // attempts and timedOut.
    result = WaitImageBuildResult{buildID,
                                  std::move(answer->summary.status),
                                  answer->summary.terminal,
                                  answer->summary.success,
                                  std::move(answer->body),
                                  {},
                                  attempt,
                                  false};
    // Tested before the attempt limit, so a build that finishes on the last permitted query counts
    // as finished and not as timed out.
    if (result.isTerminal) {
      // Names the final state in the message, because the error takes the place of the result and
      // the caller would otherwise not learn how the build ended.
      auto infoFailed = [&](const std::string& cause) {
        return fail(fmt::format("构建已到达终态 {}，但获取构建详情失败: {}", gofmt::quote(result.rawStatus), cause));
      };
      auto body = query->client->BuildInfo(info, buildID);
      if (!body) return infoFailed(body.error().text);
      // The information is printed as JSON; an answer that is not JSON
      // cannot be, so it fails like a failed request.
      if (auto valid = json::validate(*body); !valid) {
        return infoFailed("构建详情响应不是合法的 JSON: " + valid.error().text);
      }
      result.info = std::move(*body);
      return result;
    }
    // Leaving here skips the sleep after the last query: with maxAttempts 3 there are at most
    // three queries and two sleeps.
    if (attempt >= maxAttempts) {
      result.timedOut = true;
      return result;
    }
    clock::sleepFor(pollInterval(pollIntervalSeconds));
  }
}

}  // namespace vantorel::service
