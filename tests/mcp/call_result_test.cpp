// What a finished command turns into: structured data, readable failures.
#include <gtest/gtest.h>

#include "mcp/call_result.hpp"

namespace vantorel::mcp {
namespace {

ChildResult exited(int status, std::string out, std::string err) {
  return ChildResult{ChildEnd::Exited, status, std::move(out), std::move(err)};
}

TEST(CallResult, SuccessCarriesTheDataTwice) {
  auto run = exited(0, "{\n  \"data\": {\n    \"b\": 1,\n    \"a\": \"x\\u0026y\"\n  },\n  \"success\": true\n}\n", "");
  Json expected = Json::parse(
      R"({"content":[{"type":"text","text":"{\"b\":1,\"a\":\"x&y\"}"}],"structuredContent":{"b":1,"a":"x&y"},"isError":false})");
  EXPECT_EQ(callResult(run, false, {}), expected);
  EXPECT_EQ(callResult(run, true, {}), expected);
}

TEST(CallResult, OtherValuesAreWrappedForOlderClients) {
  for (const char* data : {"[1,2]", "null", "\"s\"", "7"}) {
    auto run = exited(0, std::string(R"({"data":)") + data + R"(,"success":true})", "");
    EXPECT_EQ(callResult(run, true, {})["structuredContent"], Json::parse(data)) << data;
    EXPECT_EQ(callResult(run, false, {})["structuredContent"], (Json{{"result", Json::parse(data)}})) << data;
    EXPECT_EQ(callResult(run, false, {})["content"][0]["text"], Json::parse(data).dump()) << data;
  }
}

TEST(CallResult, PlainOutputIsText) {
  auto result = callResult(exited(0, "已退出登录\n", ""), false, {});
  EXPECT_EQ(result, Json::parse(R"({"content":[{"type":"text","text":"已退出登录"}],"isError":false})"));
}

TEST(CallResult, FailureLeadsWithTheErrorLine) {
  auto result = callResult(
      exited(1, "", "{\"event\":\"create_task\"}\n{\"level\":\"error\",\"msg\":\"x\"}\nlevel=error msg=转换失败: a\nb\n"),
      false, {});
  const Json expected = Json::parse(
      R"({"content":[{"type":"text","text":"level=error msg=转换失败: a\nb"},{"type":"text","text":"{\"event\":\"create_task\"}\n{\"level\":\"error\",\"msg\":\"x\"}"}],"isError":true})");
  EXPECT_EQ(result, expected);
  EXPECT_EQ(callResult(exited(1, "", "level=error msg=无效\n"), false, {})["content"].size(), 1u);
  EXPECT_EQ(callResult(exited(2, "", "odd\n"), false, {})["content"][0]["text"], "odd");
}

TEST(CallResult, AbnormalEndsAreToolErrors) {
  ChildLimits limits;
  limits.timeout = std::chrono::seconds(90);
  EXPECT_EQ(callResult(ChildResult{ChildEnd::TimedOut}, false, limits)["content"][0]["text"],
            "command did not finish within 90 seconds and was ended");
  EXPECT_EQ(callResult(ChildResult{ChildEnd::TooMuchOutput}, false, limits)["isError"], true);
  EXPECT_EQ(callResult(ChildResult{ChildEnd::Signalled, 9}, false, limits)["content"][0]["text"],
            "command ended by signal 9");
}

TEST(ProgressEvents, OnlyJsonLinesWithAnEvent) {
  EXPECT_EQ(progressEvent(R"({"event":"done","level":"info"})"), R"({"event":"done","level":"info"})");
  EXPECT_FALSE(progressEvent(R"({"level":"error","msg":"API"})"));
  EXPECT_FALSE(progressEvent("level=error msg=x"));
  EXPECT_FALSE(progressEvent(R"({"event":)"));
  EXPECT_FALSE(progressEvent(""));
}

}  // namespace
}  // namespace vantorel::mcp
