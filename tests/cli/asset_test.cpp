// The asset endpoints and the document conversion. Conversions run in
// process, so the 5-second pauses between polls are instant and recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "command/convert.hpp"
#include "output/output.hpp"
#include "support/clock.hpp"
#include "support/fake_server.hpp"
#include "support/in_process.hpp"
#include "support/log.hpp"

namespace vantorel::testing {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

const std::string kCreate = "/api/tenant/t1/asset/upload/createofficeconversiontask";
const std::string kStatus = "/api/tenant/t1/asset/upload/getofficeconversiontask";

// The percent is pasted in as raw JSON, so a test can send a number (42.0) or, with its own
// quotes, a string.
std::string running(const std::string& percent) {
  return R"({"status":0,"data":{"status":"Running","percent":)" + percent + "}}";
}

// The expected log line for one poll. The percent is a string here whatever type the server sent,
// and attempts count from 1.
std::string progressLine(int attempt, const std::string& status, const std::string& percent) {
  return R"({"attempt":)" + std::to_string(attempt) + R"(,"event":"progress","level":"info","max_attempts":100,)" +
         R"("msg":"polling progress","percent":")" + percent + R"(","status":")" + status + "\"}\n";
}

class AssetCommands : public CliTest {
 protected:
  AssetCommands() {
    // Each test gets a fresh fixture, so the credentials and the server address are in place
    // before any command runs.
    writeConfig("tok", "t1");
    env["VANTOREL_BASE_URL"] = server.url();
  }
  FakeServer server;
};

TEST_F(AssetCommands, EachEndpointCommandSendsItsFlagAndPrintsData) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path, key, value;
  };
  // The space and the "&" in the values would break the request if they were not encoded; the
  // server must get them back unchanged.
  const std::vector<Case> cases = {
      {{"create-office-conversion-task", "--url", "https://h/a b.pptx"}, "GET", kCreate, "url", "https://h/a b.pptx"},
      {{"get-office-conversion-task", "--task-id", "t&1"}, "GET", kStatus, "task_id", "t&1"},
      {{"create-markdown-conversion-task", "--url", "https://h/m.zip"}, "POST",
       "/api/tenant/t1/asset/upload/markdown", "url", "https://h/m.zip"},
      {{"get-markdown-conversion-content", "--job-id", "j9"}, "GET", "/api/tenant/t1/asset/upload/markdown/content",
       "job_id", "j9"},
  };
  for (const auto& c : cases) {
    server.stub(c.method, c.path).reply(200, R"({"status":0,"data":{"z":1,"a":"<x>"}})");
    std::vector<std::string> args{"asset"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The expected text pins three things: "z" stays before "a" as the server sent them, "<" and
    // ">" are escaped, and the envelope is indented by two spaces.
    EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"z\": 1,\n    \"a\": \"\\u003cx\\u003e\"\n  },\n  \"success\": true\n}\n");
    auto req = server.requests().back();
    auto params = c.method == "GET" ? req.query : req.form();
    // Compares the whole map, so an additional parameter fails the test as well as a wrong one.
    EXPECT_EQ(params, (std::map<std::string, std::string>{{c.key, c.value}})) << c.path;
    if (c.method == "POST") {
      EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
  auto missing = run({"asset", "get-office-conversion-task"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("task-id"));
}

TEST_F(AssetCommands, ConvertFileChecksItsArgumentBeforeCredentials) {
  // With no config file a credentials check would fail too, so getting the usage error shows that
  // the argument count is looked at first.
  std::filesystem::remove(configPath());
  for (auto args : {std::vector<std::string>{"asset", "convert-file"},
                    std::vector<std::string>{"asset", "convert-file", "a", "b"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, output::errorLine("参数数量错误，用法: asset convert-file <url>"));
  }
}

class Convert : public InProcessTest {
 protected:
  Convert() {
    writeConfig("tok", "t1");
    env["VANTOREL_BASE_URL"] = server.url();
  }
  // The expected record of n waits of five seconds each.
  std::vector<nanoseconds> pauses(int n) { return std::vector<nanoseconds>(n, seconds(5)); }
  FakeServer server;
};

TEST_F(Convert, PollsThroughAFailedQueryUntilFinished) {
  // The last path segment is percent-encoded UTF-8. The output below must show it decoded, as
  // 课件.pdf, without the query.
  const std::string url = "https://cdn.h/d/%E8%AF%BE%E4%BB%B6.pdf?a=1&b=2";
  server.stub("GET", kCreate).withQuery({{"url", url}}).reply(200, R"({"status":0,"data":{"task_id":"T1"}})");
  // The three status answers are used in order: a failed query, then Running, then Finished.
  server.stub("GET", kStatus).withQuery({{"task_id", "T1"}}).reply(500, R"({"status":-1,"message":"busy"})");
  server.stub("GET", kStatus).reply(200, running("42.0"));
  server.stub("GET", kStatus)
      .reply(200, R"({"status":0,"data":{"status":"Finished","percent":"42","images":["https://i/1.png?x=1&y=2","https://i/2.png"]}})");
  auto r = runInProcess({"asset", "convert-file", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"images\": [\n      \"https://i/1.png?x=1\\u0026y=2\",\n      \"https://i/2.png\"\n"
            "    ],\n    \"file_name\": \"课件.pdf\",\n    \"file_type\": \"pptx\"\n  },\n  \"success\": true\n}\n");
  // The failed query is attempt 1 and logs an error and a warning instead of progress, so progress
  // lines start at attempt 2. The number 42.0 and the string "42" are both logged as "42".
  EXPECT_EQ(r.err,
            "{\"event\":\"create_task\",\"level\":\"info\",\"msg\":\"creating conversion task\",\"url\":"
            "\"https://cdn.h/d/%E8%AF%BE%E4%BB%B6.pdf?a=1\\u0026b=2\"}\n"
            "{\"event\":\"task_created\",\"level\":\"info\",\"msg\":\"conversion task created\",\"task_id\":\"T1\"}\n"
            "{\"body\":\"{\\\"status\\\":-1,\\\"message\\\":\\\"busy\\\"}\",\"level\":\"error\",\"message\":\"busy\","
            "\"msg\":\"岚桉 API 返回错误\",\"status_code\":500}\n"
            "{\"error\":\"[500] busy\",\"event\":\"poll_failed\",\"level\":\"warning\",\"msg\":\"query failed\"}\n" +
                progressLine(2, "Running", "42") + progressLine(3, "Finished", "42") +
                "{\"count\":2,\"event\":\"done\",\"level\":\"info\",\"msg\":\"conversion complete\"}\n");
  // Three polls need two waits: one after the failure and one after Running, but none after
  // Finished.
  EXPECT_EQ(r.sleeps, pauses(2));
}

TEST_F(Convert, SixtyUnchangedPercentsAreToleratedButNotSixtyOne) {
  // The first poll sets the percent; failed polls in between do not count.
  server.stub("GET", kCreate).times(3).reply(200, R"({"status":0,"data":{"task_id":"T"}})");
  // 30 answers, one failure and 31 more answers make 62 polls, 61 of them with the same percent.
  server.stub("GET", kStatus).times(30).reply(200, running("10"));
  server.stub("GET", kStatus).reply(502, "<html>");
  // The percent is now a string; it must count as equal to the number 10, or the run would start
  // again.
  server.stub("GET", kStatus).times(31).reply(200, running("\"10\""));
  auto stalled = runInProcess({"asset", "convert-file", "https://h/x.pptx"});
  EXPECT_EQ(stalled.status, 1);
  EXPECT_EQ(stalled.out, "");
  // Poll 61 brings the 60th equal percent and is still logged. Poll 62 brings the 61st and fails
  // before its progress line is written.
  EXPECT_THAT(stalled.err, ::testing::EndsWith(progressLine(61, "Running", "10") +
                                                   output::errorLine("转换进度卡住在 10%")));
  EXPECT_EQ(stalled.sleeps, pauses(61));

  // The stall check comes first: a 61st equal percent fails even when final.
  server.stub("GET", kStatus).times(60).reply(200, running("7"));
  server.stub("GET", kStatus).reply(200, R"({"status":0,"data":{"status":"Finished","percent":7,"images":["i"]}})");
  auto finished = runInProcess({"asset", "convert-file", "https://h/x.pptx"});
  EXPECT_EQ(finished.status, 1);
  // Cuts the log at its last progress line, so the comparison shows that poll 61 wrote none before
  // the error.
  EXPECT_EQ(finished.err.substr(finished.err.rfind("{\"attempt\"")),
            progressLine(60, "Running", "7") + output::errorLine("转换进度卡住在 7%"));

  server.stub("GET", kStatus).times(60).reply(200, running("7"));
  // The same 60 equal answers, but the percent moves to 8 on poll 61, so the final state is
  // accepted after 60 waits.
  server.stub("GET", kStatus).reply(200, R"({"status":0,"data":{"status":"Finished","percent":8,"images":["i"]}})");
  auto done = runInProcess({"asset", "convert-file", "https://h/x.pptx"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.sleeps, pauses(60));
}

TEST_F(Convert, GivesUpAfterAHundredAttempts) {
  server.stub("GET", kCreate).reply(200, R"({"status":0,"data":{"task_id":"T"}})");
  // Shared, so that copies of the handler keep one count; the percent runs from 1 to 100 and the
  // stall check never fires.
  auto n = std::make_shared<int>(0);
  server.stub("GET", kStatus).times(100).respond([n](const httplib::Request&, httplib::Response& res) {
    // A changing percent and a lower-case "finished", which is not final.
    res.set_content(R"({"status":0,"data":{"status":"finished","percent":)" + std::to_string(++*n) + "}}",
                    "application/json");
  });
  auto r = runInProcess({"asset", "convert-file", "https://h/x.pptx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::EndsWith(output::errorLine("轮询超过最大次数 (100)")));
  // No wait follows the hundredth poll, since no further one would come.
  EXPECT_EQ(r.sleeps, pauses(99));
}

TEST_F(Convert, EndsOnFailureEmptyResultOrMissingTaskID) {
  struct Case {
    std::string status;  ///< empty: the create answer has no task id
    std::string error;
  };
  // A fail_detail object is shown as its JSON text, while an empty or absent one gives the
  // "unknown error" wording.
  const std::vector<Case> cases = {
      {R"({"status":"Failed","fail_detail":{"page":3,"why":"font"}})", R"(转换失败: {"page":3,"why":"font"})"},
      {R"({"status":"Failed","fail_detail":""})", "转换失败: 未知错误"},
      {R"({"status":"Failed"})", "转换失败: 未知错误"},
      {R"({"status":"Finished","images":[]})", "转换完成但 images 为空"},
      {"", "转换任务响应中未返回 task_id"},
  };
  for (const auto& c : cases) {
    server.stub("GET", kCreate).reply(200, c.status.empty() ? R"({"status":0,"data":{}})"
                                                             : R"({"status":0,"data":{"task_id":"T"}})");
    // Without a task id no status query is expected, so none is stubbed.
    if (!c.status.empty()) server.stub("GET", kStatus).reply(200, R"({"status":0,"data":)" + c.status + "}");
    auto r = runInProcess({"asset", "convert-file", "https://h/x.pptx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the end is compared, because log lines come before the final error line.
    EXPECT_THAT(r.err, ::testing::EndsWith(output::errorLine(c.error))) << c.status;
  }
  // The body says status 0, yet the HTTP code 403 alone must make this a failure, with the
  // server's message kept.
  server.stub("GET", kCreate).reply(403, R"({"status":0,"message":"denied"})");
  auto refused = runInProcess({"asset", "convert-file", "https://h/x.pptx"});
  EXPECT_THAT(refused.err, ::testing::EndsWith(output::errorLine("创建转换任务失败: [403] denied")));
}

TEST(ConvertPoll, StopsAfterSixHundredSeconds) {
  FakeServer server;
  server.stub("GET", kStatus).times(2).reply(200, running("1"));
  auto client = api::Client::New(server.url(), "tok", "t1");
  // Every look at the clock finds four more minutes gone.
  auto fake = std::make_shared<clock::TimePoint>(std::chrono::steady_clock::now());
  // Counted from the first look, the following ones read 4, 8 and 12 minutes, so the fourth is
  // past the ten-minute limit without any real waiting.
  clock::nowFunc() = [fake] { return *fake += std::chrono::minutes(4); };
  clock::sleeper() = [](clock::Duration) {};
  log::JsonLogger quiet(-1, log::Level::Error);
  auto images = command::pollConversionTask(*client, "T", quiet);
  // Restored before the assertions: ASSERT_FALSE leaves the test when it fails, and the fake clock
  // would then stay in place for later tests.
  clock::reset();
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().text, "轮询超时");
}

}  // namespace
}  // namespace vantorel::testing
