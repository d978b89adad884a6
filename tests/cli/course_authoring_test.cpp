// Black-box tests of the course-authoring commands: course, chapter,
// scenario, element and task, against a fake platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "output/output.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

// Runs the command line program with literal argument lists and compares its exit status, its
// output and the raw HTTP request with literal expectations. Tables of OneCall go through
// expectOneCall, which gives each command a server of its own, while expectLocalFailure uses the
// fixture's server and demands that it stays untouched. Both read the base URL from the shared env
// map, so expectOneCall must put the fixture's address back after its run. The expectations are
// byte-exact: key order, escapes and number formats in queries and bodies are part of what is
// checked.
constexpr const char* kAnswer = R"({"status":0,"data":{"ok":1}})";
// What the program prints for kAnswer: the status field is gone, data is kept, success is added,
// and the text is indented by two spaces and ends in a newline. The two constants belong together,
// so changing the data in one means changing it in the other.
constexpr const char* kPrinted = "{\n  \"data\": {\n    \"ok\": 1\n  },\n  \"success\": true\n}\n";

/// One command that makes exactly one request.
struct OneCall {
  // The arguments after the program name, one element per shell word, so a value such as "a b"
  // needs no quoting here.
  std::vector<std::string> args;
  std::string method;
  std::string path;
  std::string query;  ///< raw query string as sent
  std::string body;   ///< raw body bytes as sent ("" = empty POST)
};

// Fixture that gives the program a configured token and tenant and a fake platform to talk to.
// GoogleTest builds a new fixture object for each TEST_F, so requests and stubs on its server do
// not carry over from one test to the next. Within one test the server and env are shared by all
// calls, and the helpers rely on that.
class Authoring : public CliTest {
 protected:
  Authoring() {
    // Both values come back in the expectations: "tok" is the authorization header and "t1" is the
    // tenant part of the paths, as in /api/tenant/t1/course/list.
    writeConfig("tok", "t1");
    // The member server is constructed before this body runs, so its address is already available
    // here.
    env["VANTOREL_BASE_URL"] = server.url();
  }

  /// Runs a command that must fail locally: one error line, nothing on
  /// stdout, status 1 and no request at all.
  void expectLocalFailure(const std::vector<std::string>& args, const std::string& message) {
    // Names the failing case by its last argument, since the tables run many cases through this
    // one line. The list must not be empty, because back() has no value to return then.
    SCOPED_TRACE(args.back());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The whole of stderr is compared, so one extra line of diagnostics fails the case as well.
    EXPECT_EQ(r.err, output::errorLine(message));
    // The server is shared by the cases of a table, so a request sent by one case would show up in
    // the checks of the cases after it too. Look at the first failure in the list.
    EXPECT_TRUE(server.requests().empty());
  }

  // Puts a file under the test's home directory and returns its full path as a string, ready to be
  // joined to a leading "@". Writing the same name again replaces the content.
  std::string writeFile(const std::string& name, const std::string& content) {
    auto path = home() / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program is started to read it. Binary mode keeps newlines as the single
    // bytes that the expected bodies are built on.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  /// Runs `c` against a server of its own and checks the one request and
  /// the printed answer.
  void expectOneCall(const OneCall& c) {
    // The joined command line is what a failure message shows, because the line number of the
    // check is the same for each entry in a table.
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    // A new server per call starts with no recorded requests, so the count below belongs to this
    // command alone and the order of the table entries does not matter.
    FakeServer one;
    env["VANTOREL_BASE_URL"] = one.url();
    // The answer has to be in place before the program runs, as run returns only after the command
    // has ended.
    one.stub(c.method, c.path).reply(200, kAnswer);
    auto r = run(c.args);
    // Restored before the checks, because the ASSERT below can leave the function early and the
    // server named one is destroyed on return. Without this line, a later call in the same test
    // would be sent to an address nobody serves.
    env["VANTOREL_BASE_URL"] = server.url();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kPrinted);
    EXPECT_EQ(r.err, "");
    auto requests = one.requests();
    // An ASSERT rather than an EXPECT, because the next line reads the first element and an empty
    // list has none. It returns from this helper only, so the loop in the calling test goes on
    // with its next case.
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    // Compared undecoded, so "name=a+b" and "name=a%20b" would count as different, and so would
    // the same keys in another order.
    EXPECT_EQ(req.rawQuery, c.query);
    EXPECT_EQ(req.body, c.body);
    // The token travels bare, with no scheme word such as "Bearer" in front of it.
    EXPECT_EQ(req.header("authorization"), "tok");
    std::optional<std::string> type;
    // The expected content type follows from the body itself: "{}" must be sent as JSON and
    // "name=c" as a form, while a GET or a POST with no body expects no type. The test for an
    // empty body has to come before front(), which is undefined on an empty string.
    if (c.method == "POST" && !c.body.empty()) {
      type = c.body.front() == '{' ? "application/json" : "application/x-www-form-urlencoded";
    }
    // An optional left empty stands for a request without this header.
    EXPECT_EQ(req.header("content-type"), type);
  }

  // Answers the calls that tests make through run directly. Calls through expectOneCall do not
  // reach it.
  FakeServer server;
};

TEST_F(Authoring, CourseChapterScenarioAndTaskCommandsSendTheirRequests) {
  // Eleven ids are the shortest list that shows the keys being sorted as text: the tenth index,
  // ids[10], lands between ids[0] and ids[1]. With ten ids or fewer, text order and numeric order
  // are the same.
  const std::string eleven = "1,2,3,4,5,6,7,8,9,10,11";
  // clang-format off
  const std::vector<OneCall> cases = {
      // course
      {{"course", "list"}, "GET", "/api/tenant/t1/course/list", "page=1&page_size=20", ""},
      {{"course", "list", "--type", "0", "--cooperation", "0", "--name", "a b", "--page", "2", "--page-size", "5"},
       "GET", "/api/tenant/t1/course/list", "cooperation=0&name=a+b&page=2&page_size=5&type=0", ""},
      {{"course", "list", "--creator-ids", "1", "--creator-ids", "2", "--type", "1"}, "GET",
       "/api/tenant/t1/course/list", "creator_ids=%5B1%2C2%5D&page=1&page_size=20&type=1", ""},
      {{"course", "author-list"}, "GET", "/api/tenant/t1/course/author/list", "page=1&page_size=10", ""},
      {{"course", "author-list", "--name", "李"}, "GET", "/api/tenant/t1/course/author/list",
       "name=%E6%9D%8E&page=1&page_size=10", ""},
      {{"course", "get", "42"}, "GET", "/api/tenant/t1/course/42/detail", "", ""},
      {{"course", "create", "-n", "C++ & Go", "--period", "0"}, "POST", "/api/tenant/t1/course/create", "",
       "name=C%2B%2B+%26+Go&period=0&type=1"},
      {{"course", "create", "--name", "x", "--period", "3", "--description", "d"}, "POST",
       "/api/tenant/t1/course/create", "", "description=d&name=x&period=3&type=1"},
      {{"course", "update", "42"}, "POST", "/api/tenant/t1/course/42/edit", "", ""},
      {{"course", "update", "42", "--poster", "http://p", "--period", "0", "--name", "n"}, "POST",
       "/api/tenant/t1/course/42/edit", "", "name=n&period=0&poster=http%3A%2F%2Fp"},
      {{"course", "delete", "-3"}, "POST", "/api/tenant/t1/course/-3/delete", "", ""},
      {{"course", "introduce", "42", "-i", "# a <b> & \"c\""}, "POST", "/api/tenant/t1/course/42/introduce/edit", "",
       "introduce=%7B%22json%22%3A%22%23+a+%5Cu003cb%5Cu003e+%5Cu0026+%5C%22c%5C%22%22%7D"},
      // chapter
      // Flag values travel as typed, "--" ends the flags.
      {{"course", "introduce", "5", "-i", "--base64="}, "POST", "/api/tenant/t1/course/5/introduce/edit", "",
       "introduce=%7B%22json%22%3A%22--base64%3D%22%7D"},
      {{"chapter", "create", "-n", "--a=", "--course-id", "3"}, "POST", "/api/tenant/t1/chapter/create", "",
       "course_id=3&name=--a%3D"},
      {{"course", "get", "--", "42"}, "GET", "/api/tenant/t1/course/42/detail", "", ""},
      {{"chapter", "list", "4"}, "GET", "/api/tenant/t1/chapter/list", "course_id=4", ""},
      {{"chapter", "create", "-n", "c", "--course-id", "4"}, "POST", "/api/tenant/t1/chapter/create", "",
       "course_id=4&name=c"},
      {{"chapter", "create", "-n", "c", "--course-id", "4", "--listorder-id", "0"}, "POST",
       "/api/tenant/t1/chapter/create", "", "course_id=4&listorder_id=0&name=c"},
      {{"chapter", "update", "6", "-n", "c", "--course-id", "4"}, "POST", "/api/tenant/t1/chapter/6/edit", "",
       "course_id=4&name=c"},
      {{"chapter", "delete", "6"}, "POST", "/api/tenant/t1/chapter/6/delete", "", ""},
      {{"chapter", "reorder", "4", "--ids", "12,7,30"}, "POST", "/api/tenant/t1/chapter/listorder", "",
       "course_id=4&ids%5B0%5D=12&ids%5B1%5D=7&ids%5B2%5D=30"},
      // scenario
      {{"scenario", "list", "5"}, "GET", "/api/tenant/t1/scenario/list", "chapter_id=5", ""},
      {{"scenario", "get", "9"}, "GET", "/api/tenant/t1/scenario/9/detail", "", ""},
      {{"scenario", "create", "-n", "s", "--chapter-id", "5"}, "POST", "/api/tenant/t1/scenario/create", "",
       "chapter_id=5&name=s&type=1"},
      {{"scenario", "create", "-n", "s", "--chapter-id", "5", "--description", "d", "--duration", "0",
        "--listorder-id", "2"},
       "POST", "/api/tenant/t1/scenario/create", "", "chapter_id=5&description=d&duration=0&listorder_id=2&name=s&type=1"},
      {{"scenario", "update", "9"}, "POST", "/api/tenant/t1/scenario/9/edit", "", ""},
      {{"scenario", "update", "9", "--duration", "0", "--name", "n"}, "POST", "/api/tenant/t1/scenario/9/edit", "",
       "duration=0&name=n"},
      {{"scenario", "delete", "9"}, "POST", "/api/tenant/t1/scenario/9/delete", "", ""},
      {{"scenario", "reorder", "5", "--ids", eleven}, "POST", "/api/tenant/t1/scenario/listorder", "",
       "chapter_id=5&ids%5B0%5D=1&ids%5B10%5D=11&ids%5B1%5D=2&ids%5B2%5D=3&ids%5B3%5D=4&ids%5B4%5D=5&ids%5B5%5D=6&"
       "ids%5B6%5D=7&ids%5B7%5D=8&ids%5B8%5D=9&ids%5B9%5D=10"},
      {{"scenario", "lock", "9"}, "POST", "/api/tenant/t1/scenario/9/lock", "", ""},
      {{"scenario", "unlock", "9"}, "POST", "/api/tenant/t1/scenario/9/unlock", "", ""},
      {{"scenario", "lock-status", "9"}, "GET", "/api/tenant/t1/scenario/9/lock/status", "", ""},
      {{"scenario", "preview", "9"}, "POST", "/api/tenant/t1/scenario/9/preview", "", ""},
      // task
      {{"task", "create", "--element-id", "8", "-n", "t", "--layer", "1"}, "POST",
       "/api/v2/tenant/t1/element/training/8/task/create", "", R"({"name":"t","layer":1,"listorder_id":0})"},
      {{"task", "create", "--element-id", "8", "-n", "t", "--layer", "1", "--listorder-id", "3", "--analysis", "a",
        "--description", "d"},
       "POST", "/api/v2/tenant/t1/element/training/8/task/create", "",
       R"({"name":"t","layer":1,"listorder_id":3,"description":"d","analysis":"a"})"},
      {{"task", "list", "--element-id", "8"}, "GET", "/api/v2/tenant/t1/element/training/8/task/list", "", ""},
      {{"task", "get", "2", "--element-id", "8"}, "GET", "/api/v2/tenant/t1/element/training/8/task/2/detail", "", ""},
      {{"task", "update", "2", "--element-id", "8", "-n", "t", "--layer", "0", "--description", "",
        "--analysis", "a"},
       "POST", "/api/v2/tenant/t1/element/training/8/task/2/edit", "",
       R"({"name":"t","layer":0,"listorder_id":0,"analysis":"a"})"},
      {{"task", "delete", "2", "--element-id", "8"}, "POST", "/api/v2/tenant/t1/element/training/8/task/2/delete", "",
       ""},
      {{"task", "reorder", "--element-id", "8", "--ids", "5, 3 ,9"}, "POST",
       "/api/v2/tenant/t1/element/training/8/task/listorder", "",
       R"({"order":[{"id":5,"layer":0,"listorder_id":0},{"id":3,"layer":0,"listorder_id":1},{"id":9,"layer":0,"listorder_id":2}]})"},
      // task condition
      {{"task", "condition", "create", "--element-id", "8", "--task-id", "2", "--name", "c", "--type", "0",
        "--layer", "1", "--score", "10"},
       "POST", "/api/v2/tenant/t1/element/training/8/task/2/condition/create", "",
       R"({"layer":1,"listorder_id":0,"name":"c","score":10,"type":0})"},
      {{"task", "condition", "create", "--element-id", "8", "--task-id", "2", "--name", "c", "--type", "1",
        "--layer", "1", "--score", "2.5", "--description", "", "--listorder-id", "4", "--content",
        R"({"z":1,"a":[1.50,"<x>",12345678901234567890]})", "--script", "\"s\""},
       "POST", "/api/v2/tenant/t1/element/training/8/task/2/condition/create", "",
       R"({"content":{"a":[1.5,"\u003cx\u003e",12345678901234567000],"z":1},"description":"","layer":1,)"
       R"("listorder_id":4,"name":"c","score":2.5,"script":"s","type":1})"},
      {{"task", "condition", "create", "--element-id", "8", "--task-id", "2", "--name", "c", "--type", "0",
        "--layer", "1", "--score", "1e21", "--script", "42"},
       "POST", "/api/v2/tenant/t1/element/training/8/task/2/condition/create", "",
       R"({"layer":1,"listorder_id":0,"name":"c","score":1e+21,"script":42,"type":0})"},
      {{"task", "condition", "update", "--element-id", "8", "--task-id", "2", "--condition-id", "3"}, "POST",
       "/api/v2/tenant/t1/element/training/8/task/2/condition/3/edit", "", "{}"},
      {{"task", "condition", "update", "--element-id", "8", "--task-id", "2", "--condition-id", "3", "--score", "0"},
       "POST", "/api/v2/tenant/t1/element/training/8/task/2/condition/3/edit", "", R"({"score":0})"},
      {{"task", "condition", "update", "--element-id", "8", "--task-id", "2", "--condition-id", "3", "--name", "",
        "--type", "1", "--layer", "0", "--listorder-id", "0", "--description", "d", "--score", "0.0000001",
        "--content", "null"},
       "POST", "/api/v2/tenant/t1/element/training/8/task/2/condition/3/edit", "",
       R"({"content":null,"description":"d","layer":0,"listorder_id":0,"name":"","score":1e-7,"type":1})"},
      {{"task", "condition", "delete", "--element-id", "8", "--task-id", "2", "--condition-id", "3"}, "POST",
       "/api/v2/tenant/t1/element/training/8/task/2/condition/3/delete", "", ""},
  };
  // clang-format on
  for (const auto& c : cases) expectOneCall(c);
}

// The type given to update picks the address: training goes to the v2 path and carries
// scenario_id, the other types go to /api/tenant/t1/element/<type>/8/edit, and creative drops the
// scenario id. Content travels as a string even when it holds JSON, so [1] is sent as "[1]". An
// update with just a name still sends an empty content for creative, whereas test_paper with just
// content sends no name. For full_slide the text need not be JSON.
TEST_F(Authoring, ElementCommandsSendTheirRequests) {
  // clang-format off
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
      // A byte a URL may not hold is escaped, not refused.
      {{"element", "update", "8", "--type", "a b", "--name", "x"}, "POST", "/api/tenant/t1/element/a%20b/8/edit", "",
       R"({"content":"","name":"x"})"},
      {{"element", "update", "8", "--type", "test_paper", "--content", "[]"}, "POST",
       "/api/tenant/t1/element/test_paper/8/edit", "", R"({"content":"[]"})"},
      {{"element", "update", "8", "--type", "full_slide", "--content", "not json"}, "POST",
       "/api/tenant/t1/element/full_slide/8/edit", "", R"({"content":"not json"})"},
  };
  // clang-format on
  for (const auto& c : cases) expectOneCall(c);
}

// Each entry pairs a command with its exact error text, and no stub is set because nothing may
// reach the server. Several entries sit on a boundary: 9223372036854775808 is one more than a
// signed 64-bit integer can hold, " 1" is refused as an identifier because of its blank, and "-x"
// after "--" counts as an argument instead of a flag. In the test_paper entry the first question
// has a score and the second an empty one, so the message names question 2, counting from 1.
TEST_F(Authoring, BadLocalInputFailsBeforeAnyRequest) {
  // Nothing in this test creates the file, so reading it must fail.
  const std::string missing = (home() / "missing.txt").string();
  // The path is expected twice, once from the message about reading the file and once from the
  // failed open inside it.
  const std::string readError = "读取文件 " + missing + " 失败: open " + missing + ": no such file or directory";
  // A complete command that succeeds as it stands: the request table above expects it to send
  // "{}". A failure below is therefore due to the flags added to it.
  const std::vector<std::string> condition = {"task", "condition",      "update", "--element-id", "8", "--task-id",
                                              "2",    "--condition-id", "3"};
  // Appends flags to the base command and returns the result, for instance the base followed by
  // --score and nan.
  auto withCondition = [&](std::vector<std::string> extra) {
    // Works on a copy, so flags from one entry do not leak into the next.
    auto args = condition;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // clang-format off
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"course", "get"}, "参数数量错误，用法: course get <course_id>"},
      {{"course", "get", "1", "2"}, "参数数量错误，用法: course get <course_id>"},
      {{"course", "get", "abc"}, "course_id 必须是整数，得到: abc"},
      {{"course", "get", " 1"}, "course_id 必须是整数，得到:  1"},
      {{"scenario", "lock-status"}, "参数数量错误，用法: scenario lock-status <scenario_id>"},
      {{"element", "list", "7"}, "参数数量错误，用法: element list <course_id> <scenario_id>"},
      {{"element", "list", "7", "x"}, "scenario_id 必须是整数，得到: x"},
      {{"task", "get", "9223372036854775808", "--element-id", "1"},
       "task_id 必须是整数，得到: 9223372036854775808"},
      {{"course", "list", "--type", "2"}, "无效的课程类型: 2 (可选值: 0=授课, 1=实训)"},
      {{"course", "list", "--type", "-1"}, "无效的课程类型: -1 (可选值: 0=授课, 1=实训)"},
      {{"chapter", "reorder", "4", "--ids", "1,,2"}, "ids 格式错误，请传入逗号分隔的整数列表"},
      {{"chapter", "reorder", "4", "--ids", "1,"}, "ids 格式错误，请传入逗号分隔的整数列表"},
      {{"scenario", "reorder", "4", "--ids", ""}, "ids 格式错误，请传入逗号分隔的整数列表"},
      {{"task", "reorder", "--element-id", "8", "--ids", "a"}, "ids 格式错误，请传入逗号分隔的整数列表"},
      {{"course", "create", "-n", "x", "--period", "1", "--description", "@" + missing}, readError},
      {{"course", "introduce", "1", "-i", "@" + missing}, readError},
      {{"course", "publish", "1", "-n", "x", "--description", "@" + missing}, readError},
      {{"scenario", "update", "9", "--description", "@" + missing}, readError},
      {{"task", "update", "2", "--element-id", "8", "-n", "t", "--layer", "0", "--description", "d", "--analysis",
        "@" + missing},
       readError},
      {{"element", "init", "--scenario-id", "1", "--type", "video", "-n", "v", "--content", "@" + missing}, readError},
      {withCondition({"--description", "@" + missing}), readError},
      {withCondition({"--script", "@" + missing}), readError},
      {withCondition({"--script", "abc"}), "--script 不是有效的 JSON：invalid character 'a' looking for beginning of value"},
      {withCondition({"--content", ""}), "--content 不是有效的 JSON：unexpected end of JSON input"},
      {withCondition({"--score", "nan"}), "invalid value \"nan\" for flag -score: parse error"},
      {withCondition({"--score", " 0.5"}), "invalid value \" 0.5\" for flag -score: parse error"},
      {{"course", "get", "--", "-x"}, "course_id 必须是整数，得到: -x"},
      {{"element", "update", "8", "--type", "creative"}, "至少需要提供 --name 或 --content 之一"},
      {{"element", "update", "8", "--type", "creative", "--name", "", "--content", ""},
       "至少需要提供 --name 或 --content 之一"},
      {{"element", "update", "8", "--type", "test_paper", "--content",
        R"([{"name":"q","score":"1","type":1,"answer":[1]},{"name":"q","score":""}])"},
       "test_paper content 校验失败: 第 2 题分数不能为空"},
      {{"element", "update", "8", "--type", "training", "--content", "[]"},
       "training content 校验失败: training content 结构不正确: json: cannot unmarshal array into Go value of type "
       "struct"},
      // Required flags are the parser's, checked before the argument count.
      {{"task", "get"}, "Required flag \"element-id\" not set"},
  };
  // clang-format on
  for (const auto& [args, message] : cases) expectLocalFailure(args, message);
}

// Both commands are wrong in two ways at once, and the message shows which check comes first. The
// order is argument count, then credentials, then the parsing of identifiers.
TEST_F(Authoring, CredentialsAreResolvedBeforeIdentifiersAreParsed) {
  // Takes away the token and tenant written by the fixture's constructor, while the base URL stays
  // set through the environment.
  std::filesystem::remove(configPath());
  expectLocalFailure({"course", "get", "abc"},
                     "未配置 JWT Token，请先运行 auth login 或设置 VANTOREL_JWT_TOKEN 环境变量");
  // The argument count still comes first.
  expectLocalFailure({"scenario", "get"}, "参数数量错误，用法: scenario get <scenario_id>");
}

// Covers the three ways in which a file's text ends up in a request: as a form field, as a JSON
// value and as a JSON string.
TEST_F(Authoring, AtFilesAreReadForLongTexts) {
  // Holds multi-byte characters, a newline and angle brackets, and has no newline at its end. The
  // expected body shows the text arriving whole: the newline is %0A and nothing follows the last
  // bracket.
  const std::string text = writeFile("intro.md", "# 介绍\n<b>");
  // Keys out of order and the number 2.0 make it visible that the script is parsed and written
  // again, giving {"a":"x","b":[1,2]}.
  const std::string script = writeFile("script.json", R"({"b":[1,2.0],"a":"x"})");
  // A description goes into the form as plain text, without the JSON wrapping that course
  // introduce adds.
  expectOneCall({{"scenario", "create", "-n", "s", "--chapter-id", "5", "--description", "@" + text},
                 "POST",
                 "/api/tenant/t1/scenario/create",
                 "",
                 "chapter_id=5&description=%23+%E4%BB%8B%E7%BB%8D%0A%3Cb%3E&name=s&type=1"});
  // The script is embedded as an object. Were it passed on as text, the body would hold a quoted
  // string with escaped quotes.
  expectOneCall({{"task", "condition", "update", "--element-id", "8", "--task-id", "2", "--condition-id", "3",
                  "--script", "@" + script},
                 "POST",
                 "/api/v2/tenant/t1/element/training/8/task/2/condition/3/edit",
                 "",
                 R"({"script":{"a":"x","b":[1,2]}})"});
  // The file is written while the argument list is being built, so it exists before the program
  // starts. A test_paper content of null passes the local check and is sent as the four-letter
  // string.
  expectOneCall({{"element", "update", "8", "--type", "test_paper", "--content", "@" + writeFile("p.json", "null")},
                 "POST",
                 "/api/tenant/t1/element/test_paper/8/edit",
                 "",
                 R"({"content":"null"})"});
  // Only a leading "@" names a file.
  expectOneCall({{"course", "update", "1", "--description", "mail@example"},
                 "POST",
                 "/api/tenant/t1/course/1/edit",
                 "",
                 "description=mail%40example"});
}

// The number in brackets has two sources: the HTTP status when the answer is an HTTP error, or the
// status field of the body when HTTP reports success.
TEST_F(Authoring, PlatformErrorsEndWithTheirErrorLine) {
  // The body says status 0, yet the command has to fail with [404], so the HTTP status decides
  // here.
  server.stub("GET", "/api/tenant/t1/course/42/detail").reply(404, R"({"status":0,"message":"课程不存在"})");
  // The reverse case: HTTP 200 with a body status of -1, which must be reported as [-1].
  server.stub("POST", "/api/v2/tenant/t1/element/training/8/task/2/condition/create")
      .reply(200, R"({"status":-1,"message":"x"})");
  auto notFound = run({"course", "get", "42"});
  EXPECT_EQ(notFound.status, 1);
  EXPECT_EQ(notFound.out, "");
  // Checks just the end of stderr: a line closing with a brace has to come right before the error
  // line. What stands before that brace is left open, so the full text is shown on failure.
  EXPECT_TRUE(notFound.err.ends_with("}\n" + output::errorLine("[404] 课程不存在"))) << notFound.err;
  auto refused = run({"task", "condition", "create", "--element-id", "8", "--task-id", "2", "--name", "c", "--type",
                      "0", "--layer", "1", "--score", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // The same ending is required for a refusal inside a successful HTTP answer.
  EXPECT_TRUE(refused.err.ends_with("}\n" + output::errorLine("[-1] x"))) << refused.err;
}

}  // namespace
}  // namespace vantorel::testing
