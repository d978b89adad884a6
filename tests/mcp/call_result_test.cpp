// What a finished command turns into: structured data, readable failures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "command/root.hpp"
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
  // Each bound by its own name, with the command's own error line kept.
  ChildResult loud{ChildEnd::TooMuchErrorOutput, 0, "", "x\nlevel=error msg=上传失败\n"};
  EXPECT_EQ(callResult(loud, false, limits)["content"][0]["text"],
            fmt::format("command wrote more than {} bytes of diagnostics and was ended; the command's last error "
                        "line: level=error msg=上传失败",
                        limits.maxStderr));
  EXPECT_TRUE(callResult(ChildResult{ChildEnd::TooMuchOutput}, false, limits)["content"][0]["text"]
                  .get<std::string>()
                  .starts_with(fmt::format("command wrote more than {} bytes of result", limits.maxStdout)));
  EXPECT_EQ(callResult(ChildResult{ChildEnd::Signalled, 9}, false, limits)["content"][0]["text"],
            "command ended by signal 9");
}

TEST(CallResult, ErrorLinesSpeakOfProperties) {
  const auto root = command::rootCommand();
  const auto tools = buildTools(root);
  auto tool = [&](const std::string& name) {
    return &*std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == name; });
  };
  struct Case {
    const char* tool;
    const char* line;
    const char* words;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"region_resource_create", "level=error msg=必须指定 --content-json 或 --content-base64",
            "level=error msg=必须指定 content_json 或 content_base64"},
           {"task_condition_create", "level=error msg=Required flags \"task-id, element-id\" not set",
            "level=error msg=Required flags \"task_id, element_id\" not set"},
           {"course_list", "level=error msg=invalid value \"x\" for flag -page-size: parse error",
            "level=error msg=invalid value \"x\" for flag page_size: parse error"},
       }) {
    Json result = callResult(exited(1, "", std::string("{\"level\":\"warn\"}\n") + c.line + "\n"), false, {}, tool(c.tool));
    ASSERT_EQ(result["content"].size(), 3u) << c.line;
    EXPECT_EQ(result["content"][0]["text"], c.words);
    EXPECT_EQ(result["content"][1]["text"], c.line);  // the original stays
  }
  // Nothing to translate: the line once.
  Json plain = callResult(exited(1, "", "level=error msg=课程不存在\n"), false, {}, tool("course_get"));
  EXPECT_EQ(plain["content"].size(), 1u);
  // Words that only look like flags of other commands stay.
  EXPECT_EQ(inPropertyNames("name --name page-size", *tool("course_list")), "name name page-size");
}

TEST(CallResult, LargeDataGoesOnceOrBecomesAnError) {
  const auto root = command::rootCommand();
  const auto tools = buildTools(root);
  const Tool& list = *std::find_if(tools.begin(), tools.end(), [](const Tool& t) { return t.name == "course_list"; });
  Json once = dataOnce(Json{{"content", Json::array({Json{{"type", "text"}, {"text", "big"}}})},
                            {"structuredContent", Json{{"a", 1}}},
                            {"isError", false}},
                       7);
  EXPECT_EQ(once["structuredContent"], (Json{{"a", 1}}));
  EXPECT_NE(once["content"][0]["text"].get<std::string>().find("structuredContent"), std::string::npos);
  Json error = tooLargeError(12u << 20, list);
  EXPECT_EQ(error["isError"], true);
  EXPECT_NE(error["content"][0]["text"].get<std::string>().find("page_size"), std::string::npos);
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
