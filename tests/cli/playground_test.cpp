// playground and playground deduction: each command against a fake platform,
// checking the exact request (path, query or body, headers) and the output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

// Fixture with its own server and config file for each test. GoogleTest builds a new fixture
// object per test, so the request list starts empty and a test can count on the number of requests
// it has made itself.
class Playground : public CliTest {
 protected:
  // Runs after the members are constructed, so the server already has its URL. The configured
  // token jwt-abc is the value the Authorization checks expect later. The extra slash after the
  // base URL must not show up in a path: the rows expect /api/v2/..., not //api/v2/....
  void SetUp() override {
    writeConfig("jwt-abc", "t1");
    env["VANTOREL_BASE_URL"] = server.url() + "/";
  }
  FakeServer server;
};

constexpr const char* kForm = "application/x-www-form-urlencoded";

// One row of the request table. The method and path serve twice, to register the stub and to check
// what was recorded, and the path is written in its percent-encoded form.
struct RequestCase {
  std::vector<std::string> args;
  std::string method;
  std::string path;
  std::string rawQuery;     ///< exact; the encoder sorts keys
  std::string body;         ///< exact
  std::string contentType;  ///< "" = none sent
};

// Runs the whole table against one server whose request list is never cleared, so row n must leave
// exactly n + 1 requests behind.
TEST_F(Playground, EachCommandSendsExactlyItsRequest) {
  // The rows pin down defaults and presence rules. For payload, saved_image_id and use_saved
  // travel together: --use-saved alone sends saved_image_id=0, while --saved-image-id 8 without it
  // sends neither. A business id of 0 or an empty --content-resource-ids still counts as given.
  // Deduction config sends an empty tenant_id by default, whereas cert leaves the field out. The
  // id 9007199254740993 is 2^53 + 1, which a double cannot hold, so the integer must not pass
  // through floating point.
  const RequestCase cases[] = {
      {{"playground", "init", "--business-id", "7", "--content-id", "9"},
       "GET", "/api/v2/playground/", "business_id=7&business_type=classroom&content_id=9&extra=", "", ""},
      {{"playground", "catalog", "--business-id", "3"},
       "GET", "/api/v2/playground/vr/catalog", "business_id=3&business_type=classroom&client_version=v201", "", ""},
      {{"playground", "catalog", "--business-id", "3", "--business-type", "homework", "--client-version", "v3"},
       "GET", "/api/v2/playground/vr/catalog", "business_id=3&business_type=homework&client_version=v3", "", ""},
      {{"playground", "heartbeat", "--business-id", "4"},
       "POST", "/api/v2/playground/heartbeat", "", "business_id=4&business_type=classroom", kForm},
      {{"playground", "resource-list", "--business-id", "1", "--element-id", "2", "--course-id", "3", "--scenario-id",
        "-4"},
       "GET", "/api/v2/playground/vr/content/resource/list",
       "business_id=1&business_type=classroom&course_id=3&element_id=2&scenario_id=-4", "", ""},
      {{"playground", "task-list", "--uuid", "u 1"}, "GET", "/api/v2/playground/task/list", "uuid=u+1", "", ""},
      {{"playground", "payload", "--uuid", "3f2a-9c"}, "GET", "/api/v2/playground/3f2a-9c/vr/payload", "", "", ""},
      // The UUID stays one path segment whatever it holds.
      {{"playground", "vr-payload", "--uuid", "a/../b?x=1#f"}, "GET",
       "/api/v2/playground/a%2F..%2Fb%3Fx=1%23f/vr/payload", "", "", ""},
      {{"playground", "payload", "--business-id", "5", "--content-resource-ids", "1,2", "--use-saved"},
       "GET", "/api/v2/playground/vr/payload",
       "business_id=5&business_type=classroom&content_resource_ids=1%2C2&saved_image_id=0&use_saved=1", "", ""},
      {{"playground", "vr-payload", "--business-id", "5", "--content-resource-ids", "1,2", "--saved-image-id", "8"},
       "GET", "/api/v2/playground/vr/payload", "business_id=5&business_type=classroom&content_resource_ids=1%2C2", "",
       ""},
      {{"playground", "payload", "--business-id", "0", "--content-resource-ids", "", "--use-saved=true",
        "--saved-image-id", "8", "--business-type", "course"},
       "GET", "/api/v2/playground/vr/payload",
       "business_id=0&business_type=course&content_resource_ids=&saved_image_id=8&use_saved=1", "", ""},
      {{"playground", "ws-payload", "--business-id", "6"},
       "GET", "/api/common/ws/payload", "business_id=6&business_scene_type=classroom&business_type=classroom", "", ""},
      {{"playground", "detect-payload", "--uuid", "u", "--condition-id", "11"},
       "GET", "/api/v2/playground/detect/payload", "condition_id=11&user_input=&uuid=u", "", ""},
      {{"playground", "detect-payload", "--uuid", "u", "--condition-id", "11", "--user-input", "ls -l & 中"},
       "GET", "/api/v2/playground/detect/payload", "condition_id=11&user_input=ls+-l+%26+%E4%B8%AD&uuid=u", "", ""},
      // Re-encoded with sorted members and HTML escapes; integers keep every digit.
      {{"playground", "detect-save", "--result", R"({"z":{"y":1.50,"x":null},"a":"<ok>","id":9007199254740993})"},
       "POST", "/api/v2/playground/detect/save", "",
       R"({"a":"\u003cok\u003e","id":9007199254740993,"z":{"x":null,"y":1.5}})", "application/json"},
      {{"playground", "detect-submitlog", "--uuid", "u", "--condition-id", "2"},
       "GET", "/api/v2/playground/detect/submitlog", "condition_id=2&page=1&page_size=5&uuid=u", "", ""},
      {{"playground", "detect-submitlog", "--uuid", "u", "--condition-id", "2", "--page", "3", "--page-size", "20"},
       "GET", "/api/v2/playground/detect/submitlog", "condition_id=2&page=3&page_size=20&uuid=u", "", ""},
      {{"playground", "deduction", "config", "--business-id", "3"},
       "GET", "/api/deduction/config", "business_id=3&client=2&tenant_id=&type=0", "", ""},
      {{"playground", "deduction", "config", "--business-id", "3", "--step-id", "0", "--element-id", "4",
        "--content-resource-id", "5", "--type", "1", "--client", "4"},
       "GET", "/api/deduction/config",
       "business_id=3&client=4&content_resource_id=5&element_id=4&step_id=0&tenant_id=&type=1", "", ""},
      {{"playground", "deduction", "cert", "--content-resource-id", "9", "--business-id", "3"},
       "POST", "/api/deduction/cert", "",
       "auto_deduction=0&business_id=3&client=2&content_resource_id=9&cost_count=30&pay_type=1&type=0", kForm},
      {{"playground", "deduction", "cert", "--content-resource-id", "9", "--business-id", "3", "--type", "2",
        "--client", "4", "--pay-type", "0", "--auto-deduction", "1", "--cost-count", "60", "--leaving-time",
        "1765000000123", "--step-id", "0", "--element-id", "12", "--tenant-id", "t-9"},
       "POST", "/api/deduction/cert", "",
       "auto_deduction=1&business_id=3&client=4&content_resource_id=9&cost_count=60&element_id=12"
       "&leaving_time=1765000000123&pay_type=0&step_id=0&tenant_id=t-9&type=2",
       kForm},
  };
  // Counts the rows and also serves as the payload, so an answer kept from an earlier row cannot
  // pass for the current one.
  int n = 0;
  for (const auto& c : cases) {
    // Several rows share a subcommand, so the number is needed to tell which one failed.
    SCOPED_TRACE(c.args[1] + " case " + std::to_string(n));
    const std::string data = "{\"case\":" + std::to_string(n) + "}";
    // Registered inside the loop because some paths, such as /api/v2/playground/vr/payload, occur
    // in several rows and each needs its own answer.
    server.stub(c.method, c.path).reply(200, R"({"status":0,"message":"ok","data":)" + data + "}");
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Only the data member of the answer is printed, indented by two spaces beside a success flag;
    // the status and message of the envelope are dropped.
    EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"case\": " + std::to_string(n) + "\n  },\n  \"success\": true\n}\n");
    auto seen = server.requests();
    // Stops the test here if the count is off, since calling back() on an empty list would be
    // undefined.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(n + 1));
    const auto& req = seen.back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.rawQuery, c.rawQuery);
    EXPECT_EQ(req.body, c.body);
    // A missing header is turned into "", which is how the rows without a body state that no type
    // is sent.
    EXPECT_EQ(req.header("Content-Type").value_or(""), c.contentType);
    // The token goes out exactly as configured, with no scheme such as Bearer before it.
    EXPECT_EQ(req.header("Authorization"), "jwt-abc");
    EXPECT_EQ(req.header("Request-Src"), "1");
    EXPECT_EQ(req.header("Platform-Id"), "1");
    ++n;
  }
}

// No stub is registered, and each row must end with status 1, an empty stdout and a single error
// line.
TEST_F(Playground, RefusesBadFlagsBeforeAnyRequest) {
  // Flags are judged by presence, not by value: an empty --uuid together with --business-id 0 is
  // still a conflict. --result takes only a JSON object, so the valid texts [1,2] and null are
  // refused like a truncated one, and a leading @ does not name a file here.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"playground", "payload", "--uuid", "", "--business-id", "0"}, "--uuid 和 --business-id 不能同时指定"},
      {{"playground", "vr-payload", "--uuid", "u", "--business-id", "5", "--content-resource-ids", "1"},
       "--uuid 和 --business-id 不能同时指定"},
      {{"playground", "payload"}, "必须指定 --uuid 或 --business-id"},
      {{"playground", "payload", "--content-resource-ids", "1", "--use-saved"}, "必须指定 --uuid 或 --business-id"},
      {{"playground", "vr-payload", "--business-id", "5"}, "使用 --business-id 时必须指定 --content-resource-ids"},
      {{"playground", "detect-save", "--result", "[1,2]"}, "--result 不是有效的 JSON"},
      {{"playground", "detect-save", "--result", "null"}, "--result 不是有效的 JSON"},
      {{"playground", "detect-save", "--result", "{\"a\":"}, "--result 不是有效的 JSON"},
      {{"playground", "detect-save", "--result", "@result.json"}, "--result 不是有效的 JSON"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "level=error msg=" + message + "\n");
  }
  // Checked once after the loop, because the list covers the requests of all rows together.
  EXPECT_EQ(server.requests().size(), 0u);
}

// Covers two failures in turn: a missing token, then an answer in which the platform reports an
// error.
TEST_F(Playground, CredentialsComeFirstAndPlatformErrorsEndTheRun) {
  // Takes away the file that SetUp wrote. The command below also has conflicting flags, so getting
  // the token message proves that credentials are checked before flags.
  std::filesystem::remove(configPath());
  auto noToken = run({"playground", "payload", "--uuid", "u", "--business-id", "1"});
  EXPECT_EQ(noToken.status, 1);
  EXPECT_EQ(noToken.err, "level=error msg=未配置 JWT Token，请先运行 auth login 或设置 VANTOREL_JWT_TOKEN 环境变量\n");

  writeConfig("jwt-abc", "t1");
  // The HTTP status is 200, yet the nonzero status in the body makes the run fail.
  server.stub("GET", "/api/v2/playground/task/list").reply(200, R"({"status":-3,"message":"playground 已过期"})");
  auto refused = run({"playground", "task-list", "--uuid", "u"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // Two lines are expected: a JSON log entry with sorted keys that holds the raw body as an
  // escaped string, then the plain error line. status_code is the HTTP status 200, while the
  // number in brackets is the -3 from the body.
  EXPECT_EQ(refused.err,
            "{\"body\":\"{\\\"status\\\":-3,\\\"message\\\":\\\"playground 已过期\\\"}\",\"level\":\"error\","
            "\"message\":\"playground 已过期\",\"msg\":\"岚桉 API 请求失败\",\"status_code\":200}\n"
            "level=error msg=[-3] playground 已过期\n");
}

}  // namespace
}  // namespace vantorel::testing
