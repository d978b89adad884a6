// The request log of the administration API: what a test reads back about
// each platform request (headers with secrets masked, time, the answer's
// status and size), filtered by path prefix, cleared on its own, bounded
// by bytes as well as entries, sent as a stream; and the administration
// token that guards it when set.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "raw_connection.hpp"
#include "sandbox_process.hpp"

namespace vantorel::testing {
namespace {

const std::string kList = std::string("/api/tenant/") + kSandboxTenant + "/course/list";

nlohmann::json logOf(const SandboxProcess& sandbox, const std::string& query = {}) {
  auto answer = sandbox.request("GET", "/_sandbox/requests" + query);
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  EXPECT_TRUE(parsed.is_array()) << answer.body.substr(0, 200);
  return parsed;
}

TEST(SandboxRequestLog, KeepsHeadersTimeStatusAndSizeWithSecretsMasked) {
  SandboxProcess sandbox;
  ASSERT_TRUE(sandbox.start());
  auto listed = sandbox.request("GET", kList + "?page=1&Token=abc&page_size=5",
                                {}, {{"Authorization", kSandboxToken}, {"Request-Src", "cli"}, {"Platform-Id", "7"},
                                     {"X-Api-Key", "k-123"}, {"Cookie", "sid=1"}});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(sandbox.request("GET", kList, {}, {{"Authorization", "wrong"}}).status, 401);
  EXPECT_EQ(sandbox.request("GET", "/api/other/thing", {}, {{"Authorization", kSandboxToken}}).status, 404);

  auto log = logOf(sandbox);
  ASSERT_EQ(log.size(), 3u) << log;
  const auto& first = log[0];
  EXPECT_EQ(first["method"], "GET");
  EXPECT_EQ(first["path"], kList);
  EXPECT_EQ(first["query"], "page=1&Token=***&page_size=5");
  EXPECT_EQ(first["headers"]["request-src"], "cli");
  EXPECT_EQ(first["headers"]["platform-id"], "7");
  for (const char* secret : {"authorization", "x-api-key", "cookie"}) EXPECT_EQ(first["headers"][secret], "***") << secret;
  EXPECT_EQ(first["status"], 200);
  EXPECT_EQ(first["response_bytes"], listed.body.size());
  const std::string time = first["time"];
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << time;
  // Refusals are logged with their status; no secret in the whole log.
  EXPECT_EQ(log[1]["status"], 401);
  EXPECT_EQ(log[2]["status"], 404);
  const std::string text = log.dump();
  for (const char* secret : {kSandboxToken, "wrong", "k-123", "sid=1", "abc"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // Filtered by path prefix.
  EXPECT_EQ(logOf(sandbox, "?path=/api/tenant/").size(), 2u);
  EXPECT_EQ(logOf(sandbox, "?path=/api/other/")[0]["status"], 404);
  EXPECT_TRUE(logOf(sandbox, "?path=/nowhere").empty());
  // Cleared on its own: platform state stays.
  EXPECT_EQ(sandbox.request("DELETE", "/_sandbox/requests").status, 200);
  EXPECT_TRUE(logOf(sandbox).empty());
}

TEST(SandboxRequestLog, BoundedByBytesAndStreamed) {
  SandboxProcess sandbox({"--request-log-bytes", "300000"});
  ASSERT_TRUE(sandbox.start());
  const std::string create = std::string("/api/tenant/") + kSandboxTenant + "/course/create";
  for (int i = 0; i < 12; ++i) {
    const std::string body = R"({"name":"c)" + std::to_string(i) + R"(","pad":")" + std::string(64 * 1024, 'x') + "\"}";
    sandbox.platform("POST", create, body);
  }
  auto log = logOf(sandbox);
  // About 64 KiB each: four fit in 300,000 bytes, and they are the newest.
  ASSERT_GE(log.size(), 3u);
  EXPECT_LE(log.size(), 4u);
  EXPECT_NE(log.back()["body"].get<std::string>().find(R"("name":"c11")"), std::string::npos);

  // The answer is sent in chunks, never as one prepared body.
  RawConnection raw(sandbox.port());
  raw.send("GET /_sandbox/requests HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = raw.readAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Transfer-Encoding: chunked"), std::string::npos) << answer.substr(0, 300);
  EXPECT_TRUE(answer.ends_with("]\r\n0\r\n\r\n")) << answer.substr(answer.size() - 20);
}

TEST(SandboxRequestLog, AdminTokenGuardsTheAdministrationApi) {
  SandboxProcess sandbox({"--admin-token", "admin-secret-1"});
  ASSERT_TRUE(sandbox.start());
  EXPECT_EQ(sandbox.request("GET", "/_sandbox/requests").status, 401);
  EXPECT_EQ(sandbox.request("POST", "/_sandbox/reset", {}, {{"Authorization", "admin-secret-2"}}).status, 401);
  EXPECT_EQ(sandbox.request("GET", "/_sandbox/requests", {}, {{"Authorization", "admin-secret-1"}}).status, 200);
  EXPECT_EQ(sandbox.request("POST", "/_sandbox/reset", {}, {{"Authorization", "admin-secret-1"}}).status, 200);
  // The platform itself still takes its own token.
  EXPECT_EQ(sandbox.platform("GET", kList).status, 200);
}

}  // namespace
}  // namespace vantorel::testing
