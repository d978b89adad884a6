// Black-box tests of the course-authoring commands: course, chapter,
// scenario, element and task, against a fake platform.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "output/output.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

constexpr const char* kAnswer = R"({"status":0,"data":{"ok":1}})";
constexpr const char* kPrinted = "{\n  \"data\": {\n    \"ok\": 1\n  },\n  \"success\": true\n}\n";

/// One command that makes exactly one request.
struct OneCall {
  std::vector<std::string> args;
  std::string method;
  std::string path;
  std::string query;  ///< raw query string as sent
  std::string body;   ///< raw body bytes as sent ("" = empty POST)
};

class Authoring : public CliTest {
 protected:
  Authoring() {
    writeConfig("tok", "t1");
    env["VANTOREL_BASE_URL"] = server.url();
  }

  /// Runs a command that must fail locally: one error line, nothing on
  /// stdout, status 1 and no request at all.
  void expectLocalFailure(const std::vector<std::string>& args, const std::string& message) {
    SCOPED_TRACE(args.back());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, output::errorLine(message));
    EXPECT_TRUE(server.requests().empty());
  }

  std::string writeFile(const std::string& name, const std::string& content) {
    auto path = home() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  /// Runs `c` against a server of its own and checks the one request and
  /// the printed answer.
  void expectOneCall(const OneCall& c) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    FakeServer one;
    env["VANTOREL_BASE_URL"] = one.url();
    one.stub(c.method, c.path).reply(200, kAnswer);
    auto r = run(c.args);
    env["VANTOREL_BASE_URL"] = server.url();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kPrinted);
    EXPECT_EQ(r.err, "");
    auto requests = one.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.rawQuery, c.query);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("authorization"), "tok");
    std::optional<std::string> type;
    if (c.method == "POST" && !c.body.empty()) {
      type = c.body.front() == '{' ? "application/json" : "application/x-www-form-urlencoded";
    }
    EXPECT_EQ(req.header("content-type"), type);
  }

  FakeServer server;
};

TEST_F(Authoring, ElementCommandsSendTheirRequests) {
  const std::vector<OneCall> cases = {
      {{"element", "list", "7", "9"}, "GET", "/api/tenant/t1/element/list", "course_id=7&page=1&page_size=20&scenario_id=9", ""},
      {{"element", "list", "7", "9", "--page", "3", "--page-size", "5"}, "GET", "/api/tenant/t1/element/list",
       "course_id=7&page=3&page_size=5&scenario_id=9", ""},
      {{"element", "get", "5"}, "GET", "/api/tenant/t1/element/5/detail", "", ""},
      {{"element", "delete", "5"}, "POST", "/api/tenant/t1/element/5/delete", "", ""},
      {{"element", "init", "--scenario-id", "3", "--type", "training", "-n", "实验 <1>"}, "POST",
       "/api/tenant/t1/element/init_create", "",
       R"({"name":"实验 \u003c1\u003e","scenario_id":3,"type":"training"})"},
      {{"element", "init", "--scenario-id", "3", "--type", "test_paper", "--name", "a", "--content", "[1]"}, "POST",
       "/api/tenant/t1/element/init_create", "", R"({"content":"[1]","name":"a","scenario_id":3,"type":"test_paper"})"},
      {{"element", "update", "8", "--type", "training", "--content", R"({"selector":[]})", "--scenario-id", "4"},
       "POST", "/api/v2/tenant/t1/element/training/8/edit", "", R"({"content":"{\"selector\":[]}","scenario_id":4})"},
      {{"element", "update", "8", "--type", "creative", "--name", "x"}, "POST", "/api/tenant/t1/element/creative/8/edit",
       "", R"({"content":"","name":"x"})"},
      {{"element", "update", "8", "--type", "creative", "--name", "x", "--scenario-id", "-2"}, "POST",
       "/api/tenant/t1/element/creative/8/edit", "", R"({"content":"","name":"x"})"},
      {{"element", "update", "8", "--type", "test_paper", "--content", "[]"}, "POST",
       "/api/tenant/t1/element/test_paper/8/edit", "", R"({"content":"[]"})"},
      {{"element", "update", "8", "--type", "full_slide", "--content", "not json"}, "POST",
       "/api/tenant/t1/element/full_slide/8/edit", "", R"({"content":"not json"})"},
  };
  for (const auto& c : cases) expectOneCall(c);
}

}  // namespace
}  // namespace vantorel::testing
