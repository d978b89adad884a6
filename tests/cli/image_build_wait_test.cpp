// image build status / wait against a fake region image builder. They need
// no platform credentials: no test here writes a credentials file.
#include <gtest/gtest.h>

#include <limits>

#include "api/region_image_builder.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"
#include "support/in_process.hpp"

namespace vantorel::testing {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The 7 in both paths has to match the --build-id 7 that the fixtures pass, because the stubs are
// registered under these literal paths.
constexpr const char* kStatusPath = "/api/v1/imagebuilder/7/status";
constexpr const char* kInfoPath = "/api/v1/imagebuilder/7/info";

// Runs the status command against a fake region. The test framework builds a new fixture for each
// test, so stubs and recorded requests do not carry over between tests.
class ImageBuildStatus : public CliTest {
 protected:
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    // The two slashes added to the region URL are deliberate input: the client has to drop them
    // for the request to arrive at kStatusPath.
    std::vector<std::string> all{"image", "build", "status", "--region-url", server.url() + "//",
                                 "--region-token", "rtok", "--build-id", "7"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  FakeServer server;
};

TEST_F(ImageBuildStatus, QueriesDefaultPathWithoutCredentials) {
  // The padded, capitalised status separates the derived fields from the echoed answer. raw_status
  // is trimmed to "Success" and still counts as success, while the nested status object keeps the
  // spaces and the tab as received.
  server.stub("GET", kStatusPath).reply(200, R"({"id":7,"uuid":"u-1","status":"  Success\t","log":"a&b"})");
  auto r = run(args());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"build_id\": 7,\n    \"raw_status\": \"Success\",\n    \"is_terminal\": true,\n"
            "    \"is_success\": true,\n    \"status\": {\n      \"id\": 7,\n      \"uuid\": \"u-1\",\n"
            "      \"status\": \"  Success\\t\",\n      \"log\": \"a\\u0026b\"\n    }\n  },\n  \"success\": true\n}\n");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.rawQuery, "");
  // The token is sent bare, with no scheme word such as Bearer in front of it.
  EXPECT_EQ(req.header("Authorization"), "rtok");
  EXPECT_EQ(req.header("Request-Src"), "1");
  EXPECT_EQ(req.header("Platform-Id"), "1");
}

TEST_F(ImageBuildStatus, EmptyAnswerIsAValidNonFinalStatus) {
  // A body of nothing but whitespace is read as an empty object. raw_status is then left out of
  // the output altogether instead of being printed as an empty string.
  server.stub("GET", kStatusPath).reply(200, " \n", "");
  auto r = run(args());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"build_id\": 7,\n    \"is_terminal\": false,\n    \"is_success\": false,\n"
            "    \"status\": {}\n  },\n  \"success\": true\n}\n");
}

TEST_F(ImageBuildStatus, StatusPathForms) {
  // The spelling matters: "cancelled" with two l's is not a final status, whereas "canceled" with
  // one l is final but not successful.
  server.stub("GET", "/v2/7/s/7").reply(200, R"({"status":"cancelled"})");
  server.stub("GET", "/abs/7").reply(200, R"({"status":"canceled"})");
  // One value covers three rules: surrounding spaces are trimmed, a missing leading slash is
  // supplied, and every :build_id is replaced, giving /v2/7/s/7.
  auto relative = run(args({"--status-api", " v2/:build_id/s/:build_id "}));
  EXPECT_EQ(relative.status, 0) << relative.err;
  EXPECT_NE(relative.out.find("\"is_terminal\": false"), std::string::npos) << relative.out;
  // A full URL is used as given; the region URL is then not contacted.
  auto absolute = run({"image", "build", "status", "--region-url", "http://127.0.0.1:1", "--region-token", "t",
                       "--build-id", "7", "--status-api", server.url() + "/abs/:build_id"});
  EXPECT_EQ(absolute.status, 0) << absolute.err;
  EXPECT_NE(absolute.out.find("\"is_terminal\": true,\n    \"is_success\": false"), std::string::npos)
      << absolute.out;
}

TEST_F(ImageBuildStatus, RegionFaultsEndWithTheirMessage) {
  // Two kinds of failure are listed. An HTTP error status yields a JSON log line plus the final
  // message; a 200 answer of the wrong shape yields the message alone. The trailing newline of
  // "boom\n" is trimmed in both places, and an empty body gets a fallback text in the message but
  // stays empty in the log.
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::string logLine;  // empty: none expected
  } cases[] = {
      {500, "boom\n", "[500] boom", R"({"body":"boom","level":"error","msg":"region 镜像构建接口返回错误","status_code":500})"},
      {502, "", "[502] 请求失败", R"({"body":"","level":"error","msg":"region 镜像构建接口返回错误","status_code":502})"},
      {200, "[1]", "解析构建状态响应失败: json: cannot unmarshal array into Go value of type struct", ""},
      {200, R"({"status":1})",
       "解析构建状态响应失败: json: cannot unmarshal number 1 into Go struct field .status of type string", ""},
      {200, "<html>", "解析构建状态响应失败: invalid character '<' looking for beginning of value", ""},
  };
  for (const auto& c : cases) {
    // Stubs for one path are used up in the order they were added, one answer each unless times()
    // says otherwise, so each pass sees its own reply.
    server.stub("GET", kStatusPath).reply(c.status, c.body, "text/plain");
    auto r = run(args());
    EXPECT_EQ(r.status, 1) << c.body;
    EXPECT_EQ(r.out, "");
    const std::string expected = (c.logLine.empty() ? "" : c.logLine + "\n") + "level=error msg=" + c.message + "\n";
    EXPECT_EQ(r.err, expected);
  }
}

TEST_F(ImageBuildStatus, ArgumentErrorsBeforeAnyRequest) {
  // Blank values such as " " and "\t" count as empty because the check is made after trimming, and
  // a build id of 0 is already out of range.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--region-url", " ", "--region-token", "t", "--build-id", "7"}, "region_url 不能为空"},
      {{"--region-url", "http://x", "--region-token", "\t", "--build-id", "7"}, "region_token 不能为空"},
      {{"--region-url", "http://x", "--region-token", "t", "--build-id", "0"}, "build_id 必须大于 0"},
  };
  // Each case is taken by value because the subcommand words are inserted at the front of its
  // argument list.
  for (auto c : cases) {
    c.args.insert(c.args.begin(), {"image", "build", "status"});
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "level=error msg=" + c.message + "\n");
  }
  // Leaving the flag out is a different failure from giving it a bad value, so only the flag's
  // name is looked for in the message.
  auto missing = run({"image", "build", "status", "--region-url", "http://x", "--region-token", "t"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("build-id"), std::string::npos) << missing.err;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ImageBuildStatus, UnreachableBuilder) {
  auto r = run({"image", "build", "status", "--region-url", "http://127.0.0.1:1", "--region-token", "t",
                "--build-id", "7"});
  EXPECT_EQ(r.status, 1);
  // The same failure is reported twice, first as a JSON log line and then as the final error line.
  // Both checks stop before the system's own error text, which can differ between platforms.
  EXPECT_TRUE(r.err.starts_with(R"({"error":"Get \"http://127.0.0.1:1/api/v1/imagebuilder/7/status\": )")) << r.err;
  EXPECT_NE(r.err.find("\nlevel=error msg=请求失败: Get \"http://127.0.0.1:1/api/v1/imagebuilder/7/status\": "),
            std::string::npos)
      << r.err;
}

// Runs the wait command in process so that its pauses come back as a list in r.sleeps. The tests
// can then check intervals that would be far too long to sit through.
class ImageBuildWait : public InProcessTest {
 protected:
  InProcessResult wait(std::vector<std::string> extra) {
    std::vector<std::string> all{"image", "build",     "wait", "--region-url", server.url(), "--region-token",
                                 "rtok",  "--build-id", "7"};
    all.insert(all.end(), extra.begin(), extra.end());
    return runInProcess(all);
  }
  FakeServer server;
};

TEST_F(ImageBuildWait, PollsUntilFinalAndFetchesInfo) {
  // Two running answers followed by a success give three attempts.
  server.stub("GET", kStatusPath).times(2).reply(200, R"({"status":"running"})");
  server.stub("GET", kStatusPath).reply(200, R"({"id":7,"status":"success"})");
  server.stub("GET", "/x/7/info").reply(200, R"({"image":"r/a:1"})");
  auto r = wait({"--info-api", "x/:build_id/info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Pauses fall only between polls, so three attempts make two, each of the default five seconds.
  // There is none between the final status and the info request.
  EXPECT_EQ(r.sleeps, (std::vector<nanoseconds>{seconds(5), seconds(5)}));
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"build_id\": 7,\n    \"raw_status\": \"success\",\n    \"is_terminal\": true,\n"
            "    \"is_success\": true,\n    \"status\": {\n      \"id\": 7,\n      \"status\": \"success\"\n    },\n"
            "    \"info\": {\n      \"image\": \"r/a:1\"\n    },\n    \"attempts\": 3,\n    \"timed_out\": false\n"
            "  },\n  \"success\": true\n}\n");
}

TEST_F(ImageBuildWait, FailedBuildIsAResultNotAnError) {
  // Matching ignores case here too. The exit status stays 0 for a failed build, so callers have to
  // read is_success to learn the outcome.
  server.stub("GET", kStatusPath).reply(200, R"({"status":"FAILED"})");
  // An empty details body is accepted and printed as an empty object.
  server.stub("GET", kInfoPath).reply(200, "");
  auto r = wait({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.sleeps.empty());
  EXPECT_NE(r.out.find("\"raw_status\": \"FAILED\",\n    \"is_terminal\": true,\n    \"is_success\": false,"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"info\": {},\n    \"attempts\": 1,\n    \"timed_out\": false"), std::string::npos) << r.out;
}

TEST_F(ImageBuildWait, RunsOutOfAttempts) {
  // Since "cancelled" is not final, polling goes on until the limit of three is reached.
  server.stub("GET", kStatusPath).times(3).reply(200, R"({"status":"cancelled"})");
  auto r = wait({"--max-attempts", "3", "--poll-interval-seconds", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.sleeps, (std::vector<nanoseconds>{seconds(2), seconds(2)}));
  // Running out of attempts is still a successful command with timed_out set. There is no info
  // key, because details are fetched only after a final status.
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"build_id\": 7,\n    \"raw_status\": \"cancelled\",\n    \"is_terminal\": false,\n"
            "    \"is_success\": false,\n    \"status\": {\n      \"status\": \"cancelled\"\n    },\n"
            "    \"attempts\": 3,\n    \"timed_out\": true\n  },\n  \"success\": true\n}\n");
}

TEST_F(ImageBuildWait, SleepingIntervals) {
  // One attempt never sleeps; zero polls without pausing; a huge interval
  // is clamped instead of overflowing.
  server.stub("GET", kStatusPath).times(5).reply(200, "{}");
  // The five stubbed answers are shared by the three runs below as 1 + 2 + 2, so changing an
  // attempt limit means changing that count as well.
  auto once = wait({"--max-attempts", "1"});
  EXPECT_TRUE(once.sleeps.empty());
  EXPECT_NE(once.out.find("\"attempts\": 1,\n    \"timed_out\": true"), std::string::npos) << once.out;
  auto zero = wait({"--max-attempts", "2", "--poll-interval-seconds", "0"});
  EXPECT_EQ(zero.status, 0) << zero.err;
  EXPECT_TRUE(zero.sleeps.empty());
  // This is the largest signed 64-bit number of seconds. Converting it to nanoseconds multiplies
  // it by 1,000,000,000, far beyond what a 64-bit count can hold.
  auto huge = wait({"--max-attempts", "2", "--poll-interval-seconds", "9223372036854775807"});
  EXPECT_EQ(huge.status, 0) << huge.err;
  EXPECT_EQ(huge.sleeps, (std::vector<nanoseconds>{nanoseconds::max()}));
}

TEST_F(ImageBuildWait, ErrorsEndTheWait) {
  // The row with both a bad build id and a bad attempt limit fixes the order of validation: the
  // build id is reported first. The 500 on a second poll shows that a failed query ends the wait
  // at once and is not retried.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::pair<int, std::string>> status;  // answers to the status queries
    // When unset, no details stub is registered, because those cases fail before the details are
    // requested.
    std::optional<std::pair<int, std::string>> info;
    std::string message;
  } cases[] = {
      {{"--poll-interval-seconds", "-1"}, {}, {}, "poll_interval_seconds 不能小于 0"},
      {{"--max-attempts", "0"}, {}, {}, "max_attempts 必须大于 0"},
      {{"--build-id", "-3", "--max-attempts", "0"}, {}, {}, "build_id 必须大于 0"},
      {{"--poll-interval-seconds", "0"}, {{200, R"({"status":"running"})"}, {500, "oops"}}, {}, "[500] oops"},
      {{}, {{200, R"({"status":"Stopped"})"}}, {{404, "not found"}},
       R"(构建已到达终态 "Stopped"，但获取构建详情失败: [404] not found)"},
      {{}, {{200, R"({"status":"error"})"}}, {{200, "<html>"}},
       R"(构建已到达终态 "error"，但获取构建详情失败: 构建详情响应不是合法的 JSON: invalid character '<' looking for beginning of value)"},
  };
  for (const auto& c : cases) {
    // A separate server per case keeps unused stubs from answering a later one.
    FakeServer region;
    for (const auto& [code, body] : c.status) region.stub("GET", kStatusPath).reply(code, body);
    if (c.info) region.stub("GET", kInfoPath).reply(c.info->first, c.info->second);
    std::vector<std::string> all{"image", "build", "wait", "--region-url", region.url(), "--region-token", "t",
                                 "--build-id", "7"};
    // Extra flags come after the defaults, and the last value of a repeated flag wins; that is how
    // -3 replaces the build id 7.
    all.insert(all.end(), c.flags.begin(), c.flags.end());
    auto r = runInProcess(all);
    EXPECT_EQ(r.status, 1) << c.message;
    // Nothing is printed to standard output even when a final status was already reached; the
    // status survives only inside the error message.
    EXPECT_EQ(r.out, "");
    // Only the end is compared, since an HTTP failure may put a JSON log line in front of the
    // message.
    EXPECT_TRUE(r.err.ends_with("level=error msg=" + c.message + "\n")) << r.err;
  }
}

TEST(RegionImageBuildClient, ResolvesPaths) {
  api::RegionImageBuildClient client("http://r.example/base///", "t");
  EXPECT_EQ(client.baseURL(), "http://r.example/base");
  EXPECT_EQ(client.resolvePath(""), "http://r.example/base");
  EXPECT_EQ(client.resolvePath("a/b"), "http://r.example/base/a/b");
  EXPECT_EQ(client.resolvePath("/a"), "http://r.example/base/a");
  EXPECT_EQ(client.resolvePath("https://other/x"), "https://other/x");
  // The scheme test is case-sensitive, so an upper-case HTTPS is treated as a relative path and
  // joined to the base.
  EXPECT_EQ(client.resolvePath("HTTPS://other/x"), "http://r.example/base/HTTPS://other/x");
  EXPECT_EQ(client.resolveBuildPath("/b/:build_id/:build_id", 42), "http://r.example/base/b/42/42");
  // A path without the placeholder is used unchanged, and the build id is not appended.
  EXPECT_EQ(client.resolveBuildPath("/b/latest", 42), "http://r.example/base/b/latest");
}

TEST(RegionImageBuildClient, SubmitsPayloadAsOneMultipartField) {
  FakeServer server;
  server.stub("POST", "/api/v1/imagebuilder/create").reply(200, R"({"build_id":5,"build_uuid":"u"})");
  server.stub("POST", "/api/v1/imagebuilder/create").reply(201, "");
  api::RegionImageBuildClient client(server.url() + "/", "rtok");
  // The hex bytes are one UTF-8 character, and \\n is a backslash followed by the letter n, not a
  // line break. The field must arrive byte for byte, with no re-encoding or unescaping.
  auto first = client.SubmitBuild("/api/v1/imagebuilder/create", "{\"a\":\"\xe4\xb8\xad\\n\"}");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, R"({"build_id":5,"build_uuid":"u"})");
  // Covers a path without a leading slash, a 201 answer counted as success, and an empty body
  // turned into "{}".
  auto second = client.SubmitBuild("api/v1/imagebuilder/create", "p");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, "{}");

  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "rtok");
  // Only the prefix is checked because the boundary text is not fixed by the test.
  EXPECT_EQ(req.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  const auto parts = req.multipart();
  // This has to stop the test on a mismatch, as the checks below index parts[0].
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "payload");
  EXPECT_EQ(parts[0].value, "{\"a\":\"\xe4\xb8\xad\\n\"}");
  // An empty file name shows that the payload is sent as an ordinary form field and not as a file
  // upload.
  EXPECT_EQ(parts[0].fileName, "");
}

}  // namespace
}  // namespace vantorel::testing
