// Credentials, refusals, the review job, the administration API and
// durability of the sandbox, through the real CLI and raw requests.
#include <gtest/gtest.h>

#include <filesystem>

#include "sandbox_fixture.hpp"

namespace vantorel::testing {
namespace {

const std::string kApi = std::string("/api/tenant/") + kSandboxTenant;

// Adds nothing to the fixture; it only gives these tests their own suite name.
class SandboxPlatform : public SandboxCliTest {};

TEST_F(SandboxPlatform, AcceptsOnlyItsTokenAndTenant) {
  // One credential is wrong at a time. useSandbox() puts the good values back between the steps,
  // so the 401 can only come from the token and the 403 only from the tenant.
  env["VANTOREL_JWT_TOKEN"] = "another-token";
  EXPECT_EQ(refused({"course", "list"}), "level=error msg=[401] 未授权：Authorization 缺失或无效\n");
  useSandbox();
  env["VANTOREL_TENANT_UUID"] = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(refused({"course", "list"}), "level=error msg=[403] 无权访问租户 00000000-0000-0000-0000-000000000000\n");
  useSandbox();
  EXPECT_EQ(ok({"course", "list"})["total"], 0);
  // No Authorization at all.
  auto bare = sandbox.request("GET", kApi + "/course/list");
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(bare.json()["status"], -1);
}

TEST_F(SandboxPlatform, RefusesMalformedBodiesAndUnknownObjects) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    std::string contentType;
    int status;
    std::string message;
  };
  // The table goes from the body to the route: broken syntax, wrong shape, wrong field type,
  // missing field, unknown object, unknown path, wrong method. A path that exists but lacks the
  // method gives 405, an unknown path 404. Messages are compared in full, so a change of wording
  // in the server has to be made here too.
  const std::vector<Case> cases = {
      {"POST", kApi + "/element/init_create", "{not json", "application/json", 400,
       "请求体不是合法的 JSON: invalid character 'n' looking for beginning of object key string"},
      {"POST", kApi + "/element/init_create", "[1]", "application/json", 400, "请求体必须是 JSON 对象"},
      {"POST", kApi + "/element/init_create", R"({"scenario_id":"7","type":"video","name":"v"})", "application/json",
       400, "参数 scenario_id 类型错误，应为整数"},
      {"POST", kApi + "/course/create", "name=%zz&type=1", "application/x-www-form-urlencoded", 400,
       "请求体不是合法的表单编码"},
      {"POST", kApi + "/course/create", "name=x&type=abc", "application/x-www-form-urlencoded", 400,
       "参数 type 必须是整数，得到: abc"},
      {"POST", kApi + "/course/create", "type=1", "application/x-www-form-urlencoded", 400, "缺少参数 name"},
      {"GET", kApi + "/course/12345/detail", "", "", 404, "课程 12345 不存在"},
      {"GET", kApi + "/market/apply/777/status", "", "", 404, "发布申请 777 不存在"},
      {"GET", kApi + "/no/such/endpoint", "", "", 404, "接口不存在: GET " + kApi + "/no/such/endpoint"},
      {"GET", kApi + "/course/create", "", "", 405, "接口不支持 GET 方法"},
  };
  for (const auto& c : cases) {
    auto answer = sandbox.platform(c.method, c.target, c.body, c.contentType);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    auto doc = answer.json();
    // The envelope says -1 for all refusals; the kind of error is in the HTTP status and the
    // message.
    EXPECT_EQ(doc["status"], -1) << answer.body;
    EXPECT_EQ(doc["message"], c.message) << answer.body;
  }
}

// Sends content straight to the server, past the checks the CLI makes before it submits anything.
TEST_F(SandboxPlatform, ContentRulesHoldOnTheServer) {
  const std::string course = id(ok({"course", "create", "-n", "C", "--period", "1"}));
  const std::string chapter = id(ok({"chapter", "create", "-n", "ch", "--course-id", course}));
  const std::string scenario = id(ok({"scenario", "create", "-n", "sc", "--chapter-id", chapter}));
  const std::string paper =
      id(ok({"element", "init", "--scenario-id", scenario, "--type", "test_paper", "-n", "p"})["element"]);
  struct Case {
    std::string content;
    std::string message;
  };
  // Questions are numbered from 1 in the messages. In the first case question 2 lacks both a score
  // and options, and the score is what gets reported. In the second the type is left out and the
  // question is still treated as multiple choice. In the third the score is a number where a
  // string is required.
  const std::vector<Case> cases = {
      {R"([{"name":"q1","score":"5","type":1,"answer":["a"]},{"name":"q2","score":"","answer":["b"]}])",
       "test_paper content 校验失败: 第 2 题分数不能为空"},
      {R"([{"name":"q","score":"5","answer":["a"]}])", "test_paper content 校验失败: 第 1 题为选择题，选项不能为空"},
      {R"([{"name":"q","score":5}])",
       "test_paper content 校验失败: test_paper content 结构不正确: json: cannot unmarshal number into field score of "
       "type string"},
  };
  for (const auto& c : cases) {
    // The content goes in as a string, so dump() escapes the inner JSON and the server has to
    // parse it separately.
    nlohmann::json body = {{"content", c.content}};
    auto answer = sandbox.platform("POST", kApi + "/element/test_paper/" + paper + "/edit", body.dump());
    EXPECT_EQ(answer.status, 400) << c.content;
    EXPECT_EQ(answer.json()["message"], c.message);
  }
  // A valid paper passes the CLI's rule and the server's.
  auto updated = ok({"element", "update", paper, "--type", "test_paper", "--content",
                     R"([{"name":"q","score":"5","type":0,"options":["a","b"],"answer":["a"]}])"});
  // The stored content comes back as a string as well, and its first character shows that it holds
  // an array.
  EXPECT_EQ(updated["content"].get<std::string>().front(), '[');
}

TEST_F(SandboxPlatform, ReviewPassesByDefaultAndFailsWhenTold) {
  const std::string course = id(ok({"course", "create", "-n", "发布课", "--period", "2"}));
  auto passed = ok({"course", "publish", course, "-n", "发布", "--description", "第一版"});
  EXPECT_EQ(passed["testing_status"], 1);
  const int64_t market = passed["market_course_id"];
  EXPECT_GT(market, 0);
  EXPECT_EQ(ok({"course", "get", course})["market_course_id"], market);

  // The policy applies to reviews submitted from now on; the one above has already passed. Zero
  // seconds lets the verdict come without a wait.
  auto set = sandbox.request("POST", "/_sandbox/jobs",
                             R"({"kind":"review","outcome":"failure","reason":"内容不完整","seconds":0})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(refused({"course", "publish-version", course, "--market-course-id", std::to_string(market), "-n", "v2",
                     "--description", "第二版"}),
            "level=error msg=发布失败, 原因: 内容不完整\n");
  // The market course has to belong to this course, so an id that does not is refused with 404
  // before any review verdict comes into play.
  EXPECT_EQ(refused({"course", "publish-version", course, "--market-course-id", "1", "-n", "v2", "--description",
                     "x"}),
            "level=error msg=[404] 市场课程 1 不存在或不属于课程 " + course + "\n");

  // The requests log shows the submission and the status polls.
  auto log = sandbox.request("GET", "/_sandbox/requests").json();
  ASSERT_TRUE(log.is_array());
  int publishes = 0;
  for (const auto& entry : log) {
    // A submission is answered with 200 even when its review fails later, so the one with the
    // failure verdict counts. The one for market course 1 got a 404 and does not, which leaves
    // exactly one.
    if (entry["path"].get<std::string>().ends_with("/publish/version") && entry["status"] == 200) {
      ++publishes;
      EXPECT_NE(entry["body"].get<std::string>().find("version_type=1"), std::string::npos);
    }
  }
  EXPECT_EQ(publishes, 1);
}

TEST_F(SandboxPlatform, ReviewTakesTheTimeItIsGiven) {
  // Three seconds falls between the CLI's first poll and its second, so the result depends on that
  // polling interval.
  ASSERT_EQ(sandbox.request("POST", "/_sandbox/jobs", R"({"kind":"review","seconds":3})").status, 200);
  const std::string course = id(ok({"course", "create", "-n", "慢审核", "--period", "1"}));
  EXPECT_EQ(ok({"course", "publish", course, "-n", "p", "--description", "d"})["testing_status"], 1);
  int polls = 0;
  for (const auto& entry : sandbox.request("GET", "/_sandbox/requests").json()) {
    if (entry["path"].get<std::string>().ends_with("/status")) ++polls;
  }
  EXPECT_EQ(polls, 2);  // 2 s: still running; 4 s: passed
  auto jobs = sandbox.request("GET", "/_sandbox/jobs").json();
  EXPECT_EQ(jobs["policies"]["review"]["seconds"], 3);
  // The sandbox is new for this test, so the first job listed is the one review it ran.
  EXPECT_EQ(jobs["jobs"][0]["state"], "success");
}

// Each refused body breaks one rule: unknown kind, unknown outcome, negative time, path without a
// leading slash, JSON cut short.
TEST_F(SandboxPlatform, AdministrationRefusesBadInput) {
  EXPECT_EQ(sandbox.request("POST", "/_sandbox/jobs", R"({"kind":"nope"})").status, 400);
  EXPECT_EQ(sandbox.request("POST", "/_sandbox/jobs", R"({"kind":"review","outcome":"maybe"})").status, 400);
  EXPECT_EQ(sandbox.request("POST", "/_sandbox/jobs", R"({"kind":"review","seconds":-1})").status, 400);
  EXPECT_EQ(sandbox.request("POST", "/_sandbox/faults", R"({"path":"no-slash"})").status, 400);
  EXPECT_EQ(sandbox.request("POST", "/_sandbox/faults", "{").status, 400);
  EXPECT_EQ(sandbox.request("GET", "/_sandbox/unknown").status, 404);
}

TEST_F(SandboxPlatform, FaultsAnswerInsteadOfThePlatformThenStop) {
  const std::string course = id(ok({"course", "create", "-n", "C", "--period", "1"}));
  // The rule is used up after two matches, so the third call reaches the platform again. This also
  // relies on the CLI not retrying a 503, as a retry would spend both matches in one command.
  auto rule = sandbox.request(
      "POST", "/_sandbox/faults",
      R"({"method":"GET","path":"/api/tenant/*/course/*/detail","status":503,"message":"维护中","times":2})");
  ASSERT_EQ(rule.status, 200) << rule.body;
  EXPECT_EQ(refused({"course", "get", course}), "level=error msg=[503] 维护中\n");
  EXPECT_EQ(refused({"course", "get", course}), "level=error msg=[503] 维护中\n");
  EXPECT_EQ(ok({"course", "get", course})["name"], "C");

  // A delay-only rule slows the answer down but keeps it.
  sandbox.request("POST", "/_sandbox/faults", R"({"path":"/api/tenant/*/course/list","delay_ms":300})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ok({"course", "list"})["total"], 1);
  // The time covers the whole CLI run, so only a lower bound can be checked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // Five uses are allowed and none is spent, so the next list succeeds only because DELETE removed
  // the rule.
  sandbox.request("POST", "/_sandbox/faults", R"({"path":"/api/tenant/*/course/list","status":500,"times":5})");
  EXPECT_EQ(sandbox.request("DELETE", "/_sandbox/faults").status, 200);
  EXPECT_EQ(ok({"course", "list"})["total"], 1);

  auto log = sandbox.request("GET", "/_sandbox/requests").json();
  ASSERT_GE(log.size(), 3u);
  // Entry 0 is the course creation and entry 1 the first faulted call. This shows that requests
  // answered by a fault are logged, and that the call to /_sandbox/faults between them is not.
  EXPECT_EQ(log[1]["status"], 503);
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["query"], "");

  EXPECT_EQ(sandbox.request("POST", "/_sandbox/reset").status, 200);
  EXPECT_EQ(ok({"course", "list"})["total"], 0);
  // Reset empties the log along with the data. The single entry is the course list just above;
  // neither the reset nor this read appears.
  EXPECT_EQ(sandbox.request("GET", "/_sandbox/requests").json().size(), 1u);
}

// Builds on CliTest rather than the sandbox fixture, because these tests start, kill and restart
// the sandbox themselves.
class SandboxDurability : public CliTest {
 protected:
  SandboxDurability() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string of its own.
    std::string base = (std::filesystem::temp_directory_path() / "vantorel-sandbox-data-XXXXXX").string();
    // The data directory is a child that does not exist yet, so the sandbox has to create it. If
    // mkdtemp fails, dir stays empty.
    if (::mkdtemp(base.data()) != nullptr) dir = std::filesystem::path(base) / "state";
  }
  ~SandboxDurability() override {
    std::error_code ignored;
    // Removing the parent takes the mkdtemp directory along with the state in it. The error_code
    // overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir.parent_path(), ignored);
  }
  std::filesystem::path dir;
};

TEST_F(SandboxDurability, StateSurvivesSigkillWithData) {
  // Declared outside the block because the ids must outlive the first process.
  std::string courseID, chapterID;
  {
    SandboxProcess first({"--data", dir.string()});
    ASSERT_TRUE(first.start());
    auto course = first.platform("POST", kApi + "/course/create", "name=持久&type=1&period=3",
                                 "application/x-www-form-urlencoded");
    ASSERT_EQ(course.status, 200) << course.body;
    courseID = std::to_string(course.json()["data"]["id"].get<int64_t>());
    auto chapter = first.platform("POST", kApi + "/chapter/create", "name=ch&course_id=" + courseID,
                                  "application/x-www-form-urlencoded");
    chapterID = std::to_string(chapter.json()["data"]["id"].get<int64_t>());
    // A kill leaves no chance to save on the way out, so whatever was answered with success must
    // already be on disk. The block then ends before the second process opens the same directory.
    first.kill();
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "sandbox.db"));
  SandboxProcess second({"--data", dir.string()});
  ASSERT_TRUE(second.start());
  // This fixture does not point the CLI at a sandbox, so the second one's address and credentials
  // are set by hand.
  env["VANTOREL_BASE_URL"] = second.url();
  env["VANTOREL_JWT_TOKEN"] = kSandboxToken;
  env["VANTOREL_TENANT_UUID"] = kSandboxTenant;
  auto r = run({"chapter", "list", courseID});
  ASSERT_EQ(r.status, 0) << r.err;
  auto data = nlohmann::json::parse(r.out)["data"];
  // Finding the chapter under its course shows that both rows and the link between them survived.
  EXPECT_EQ(data["list"][0]["id"].get<int64_t>(), std::stoll(chapterID));
  auto next = run({"course", "create", "-n", "之后", "--period", "1"});
  ASSERT_EQ(next.status, 0) << next.err;
  // The chapter had the highest id before the kill. A new course must get a higher one still, so
  // numbering is shared between kinds of object and goes on after a restart instead of starting
  // over.
  EXPECT_GT(nlohmann::json::parse(next.out)["data"]["id"].get<int64_t>(), std::stoll(chapterID));
  EXPECT_EQ(second.stop(), 0);
}

// The counterpart to the test above. The first process is even stopped cleanly, so the empty list
// in the second cannot be put down to a kill.
TEST_F(SandboxDurability, WithoutDataStateEndsWithTheProcess) {
  SandboxProcess first;
  ASSERT_TRUE(first.start());
  ASSERT_EQ(first.platform("POST", kApi + "/course/create", "name=x&type=1", "application/x-www-form-urlencoded").status,
            200);
  EXPECT_EQ(first.stop(), 0);
  SandboxProcess second;
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.platform("GET", kApi + "/course/list").json()["data"]["total"], 0);
}

}  // namespace
}  // namespace vantorel::testing
