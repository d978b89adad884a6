// Publishing waits for the review; the in-process runner makes the 2-second
// waits instant and records them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "output/output.hpp"
#include "support/fake_server.hpp"
#include "support/in_process.hpp"

namespace vantorel::testing {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Drives the publish commands from submission to the end of the review and checks the output, the
// requests and the recorded waits. The submission answer carries an apply id, which leads to the
// status address that is polled and, after a rejection, to the detail address that holds the
// reason. Stubs registered for one address are answered in the order they were added, so a row of
// them plays out a review round by round.
constexpr const char* kSubmitted = R"({"status":0,"data":{"apply_id":77}})";
// The 77 here and in the next path must match the apply_id in kSubmitted, or the polls would miss
// their stubs.
const std::string kStatusPath = "/api/tenant/t1/market/apply/77/status";
const std::string kDetailPath = "/api/tenant/t1/market/apply/77/detail";

// Builds a status answer. The round field plays no part in the decision; it shows that the final
// data is printed whole.
std::string reviewState(int state) {
  return R"({"status":0,"data":{"testing_status":)" + std::to_string(state) + R"(,"round":"x"}})";
}

class Publish : public InProcessTest {
 protected:
  Publish() {
    writeConfig("tok", "t1");
    env["VANTOREL_BASE_URL"] = server.url();
  }

  // The expected waits for n polls, two seconds each; 0 gives an empty list, for a submission that
  // already fails.
  std::vector<nanoseconds> rounds(int n) { return std::vector<nanoseconds>(n, seconds(2)); }

  FakeServer server;
};

// A wait comes before each poll, the first included, so four status answers mean four waits and,
// with the submission, five requests. Data of null counts as still under way.
TEST_F(Publish, WaitsThroughUnderWayRoundsUntilPassed) {
  server.stub("POST", "/api/tenant/t1/course/5/publish").reply(200, kSubmitted);
  // 0 and every value other than 1, 2, 3 mean the review is still going.
  server.stub("GET", kStatusPath).reply(200, reviewState(0));
  server.stub("GET", kStatusPath).reply(200, reviewState(4));
  server.stub("GET", kStatusPath).reply(200, R"({"status":0,"data":null})");
  server.stub("GET", kStatusPath).reply(200, reviewState(1));
  auto r = runInProcess({"course", "publish", "5", "-n", "v1 & more", "--description", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"testing_status\": 1,\n    \"round\": \"x\"\n  },\n  \"success\": true\n}\n");
  EXPECT_EQ(r.sleeps, rounds(4));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].body, "description=d&name=v1+%26+more&pub_level=1&version_type=1");
}

// State 3 ends the wait. The four requests are the submission, two polls and the detail.
TEST_F(Publish, FailedReviewReportsTheReason) {
  server.stub("POST", "/api/tenant/t1/course/5/publish/version").reply(200, kSubmitted);
  server.stub("GET", kStatusPath).reply(200, reviewState(0));
  server.stub("GET", kStatusPath).reply(200, reviewState(3));
  server.stub("GET", kDetailPath).reply(200, R"({"status":0,"data":{"reason":"内容不全"}})");
  auto r = runInProcess({"course", "publish-version", "5", "--market-course-id", "9", "-n", "v2", "--description", "d",
                         "--pub-level", "2", "--version-type", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, output::errorLine("发布失败, 原因: 内容不全"));
  EXPECT_EQ(r.sleeps, rounds(2));
  EXPECT_EQ(server.requests().at(0).body, "description=d&market_course_id=9&name=v2&pub_level=2&version_type=0");
  EXPECT_EQ(server.requests().size(), 4u);
}

// State 2 is a rejection as well. A reason that is a number is reported as empty instead of as a
// decoding error.
TEST_F(Publish, UnreadableRejectionLeavesTheReasonEmpty) {
  server.stub("POST", "/api/tenant/t1/course/5/publish").reply(200, kSubmitted);
  server.stub("GET", kStatusPath).reply(200, reviewState(2));
  server.stub("GET", kDetailPath).reply(200, R"({"status":0,"data":{"reason":7}})");
  auto r = runInProcess({"course", "publish", "5", "-n", "v", "--description", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, output::errorLine("发布失败, 原因: "));
  EXPECT_EQ(r.sleeps, rounds(1));
}

// A broken submission fails with no wait, a broken status right after the poll that brought it.
// Status data left out altogether is an error, unlike data of null.
TEST_F(Publish, BrokenAnswersStopTheWait) {
  struct Case {
    std::string submitted;
    std::vector<std::string> statuses;
    std::string error;
    int sleeps;
  };
  const std::vector<Case> cases = {
      {R"({"status":0,"data":[1]})", {}, "json: cannot unmarshal array into Go value of type struct", 0},
      {R"({"status":0,"data":{"apply_id":"77"}})",
       {},
       "json: cannot unmarshal string into Go struct field .apply_id of type int64",
       0},
      {R"({"status":-2,"message":"课程未完成"})", {}, "[-2] 课程未完成", 0},
      {kSubmitted,
       {R"({"status":0,"data":{"testing_status":"1"}})"},
       "json: cannot unmarshal string into Go struct field .testing_status of type int64",
       1},
      {kSubmitted, {reviewState(0), R"({"status":0})"}, "unexpected end of JSON input", 2},
      {kSubmitted, {reviewState(0), R"(<html>)"}, "[500] 响应格式错误", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A server per case keeps leftover stubs from answering the next one.
    FakeServer one;
    env["VANTOREL_BASE_URL"] = one.url();
    one.stub("POST", "/api/tenant/t1/course/5/publish").reply(200, c.submitted);
    for (const auto& status : c.statuses) {
      // The entry "<html>" doubles as the marker for an HTTP 500 answer.
      one.stub("GET", kStatusPath).reply(status == "<html>" ? 500 : 200, status);
    }
    auto r = runInProcess({"course", "publish", "5", "-n", "v", "--description", "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(output::errorLine(c.error))) << r.err;
    EXPECT_EQ(r.sleeps, rounds(c.sleeps));
  }
}

}  // namespace
}  // namespace vantorel::testing
