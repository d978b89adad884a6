// The verdict client's own logic: the channel-info request and what it
// derives, verdict decoding, the save object and the bounded queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/websocket.hpp"
#include "support/fake_server.hpp"
#include "support/json.hpp"

namespace vantorel::api {
namespace {

using testing::FakeServer;
using namespace std::chrono_literals;

// The scheme is mapped on its own: http becomes ws, https becomes wss, and ws-style or unknown
// schemes pass through unchanged. The token service is derived from two places. A path in the
// answer is joined to the scheme, host and port of the info URL, so "/auth/token" drops
// "/deep/path/info", while an address given to the constructor wins over the answer. With neither,
// it stays empty.
TEST(WebSocketClient, ChannelInfoRewritesTheSchemeAndDerivesTheTokenService) {
  struct Case {
    std::string wsServer, authFromAnswer, authFromParameters, wantServer, wantAuth;
  };
  FakeServer server;
  const std::string host = server.url();  // http://127.0.0.1:PORT
  std::vector<Case> cases = {
      {"http://msg.example:8000", "/auth/token", "", "ws://msg.example:8000", host + "/auth/token"},
      {"https://msg.example", "", "", "wss://msg.example", ""},
      {"wss://msg.example", "/auth/token", "https://given.example/t", "wss://msg.example", "https://given.example/t"},
      {"ftp://msg.example", "", "", "ftp://msg.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wsServer);
    server.stub("POST", "/deep/path/info")
        .reply(200, nlohmann::json{{"code", 0},
                                   {"data",
                                    {{"ws_server", c.wsServer},
                                     {"connect_token", "ct"},
                                     {"auth_end_point", c.authFromAnswer}}}}
                        .dump());
    WebSocketClient client("ch", "tok", host + "/deep/path/info", "detect", "7", c.authFromParameters);
    auto info = client.getChannelInfo();
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->wsServer, c.wantServer);
    EXPECT_EQ(info->connectToken, "ct");
    EXPECT_EQ(client.authEndPoint(), c.wantAuth);
    // Compared as text, so member order counts as well as types: user_id stays the string "7", not
    // a number.
    EXPECT_EQ(client.payloadJSON(),
              R"({"channels":["ch"],"exp":86400,"info":{"course_type":"practice"},"user_id":"7","ws_type":"detect"})");
  }
}

TEST(WebSocketClient, ChannelInfoAndTokenFailures) {
  FakeServer server;
  // Any HTTP status: the body decides.
  server.stub("POST", "/info").reply(500, R"({"code":3,"message":"bad user"})");
  // Second reply for the same path: the first getChannelInfo call below consumes the 500, the next
  // one gets this. Its code is a string where a number is expected, so decoding fails before the
  // code is looked at.
  server.stub("POST", "/info").reply(200, R"({"code":"0"})");
  WebSocketClient client("ch", "tok", server.url() + "/info", "", "", "");
  EXPECT_EQ(client.getChannelInfo().error().text, "API 返回错误: bad user");
  EXPECT_THAT(client.getChannelInfo().error().text, ::testing::StartsWith("解析响应失败: json: cannot unmarshal"));
  // No call has succeeded and the constructor got an empty address, so there is no token service
  // to ask.
  EXPECT_EQ(client.getChannelSubscriptionToken("$ch", "c1").error().text, "auth_end_point 未设置，无法订阅私有频道");

  // Port 1 on loopback is expected to have no listener, so both requests fail while connecting.
  // Only the start of each error is compared, because the rest carries the system's own wording.
  WebSocketClient unreachable("ch", "tok", "http://127.0.0.1:1/info", "", "", "http://127.0.0.1:1/auth");
  EXPECT_THAT(unreachable.getChannelInfo().error().text, ::testing::StartsWith("请求失败: Post \"http://127.0.0.1:1/info\""));
  EXPECT_THAT(unreachable.getChannelSubscriptionToken("$ch", "c1").error().text,
              ::testing::StartsWith("请求 auth 端点失败: Post"));

  server.stub("POST", "/auth").reply(200, R"({"channels":{"channel":"$ch"}})");
  WebSocketClient tokens("ch", "tok", server.url() + "/info", "", "", server.url() + "/auth");
  EXPECT_THAT(tokens.getChannelSubscriptionToken("$ch", "c1").error().text,
              ::testing::StartsWith("解析 auth 响应失败: "));
}

// Unknown members are skipped and absent ones keep their zero value, as UserId shows; even a bare
// null decodes. A member that is present with the wrong JSON type fails the whole message.
TEST(Judgement, DecodingIsStrictOnTypesAndLenientOnPresence) {
  auto full = decodeJudgement(
      R"({"uuid":"u","status":"done","extra_member":[1],"msg_data":{"condition_id":17,"is_pass":1,"stdout":"x"}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->UUID, "u");
  EXPECT_EQ(full->MsgData.ConditionID, 17);
  EXPECT_EQ(full->MsgData.Stdout, "x");
  EXPECT_EQ(full->MsgData.UserId, 0);
  EXPECT_TRUE(decodeJudgement("null"));
  // One type error per input: a fraction for an integer, a quoted number, an array for an object,
  // a number for a string (twice), and an array at the top level.
  for (const char* bad : {R"({"msg_data":{"condition_id":1.5}})", R"({"msg_data":{"time":"1"}})",
                          R"({"msg_data":[]})", R"({"status":1})", R"({"msg_data":{"stdout":3}})", "[1]"}) {
    EXPECT_FALSE(decodeJudgement(bad)) << bad;
  }
}

// Fields left unset must still appear, as 0 or "", and the comparison is on the exact text, so
// adding, renaming or reordering a member breaks it. The time needs more than 32 bits.
TEST(Judgement, SaveObjectHasTheFourteenMembersWithTheirTypes) {
  MsgDataPro d;
  d.UUID = "u";
  d.ConditionID = 17;
  d.Time = 1700000000123;
  EXPECT_EQ(json::marshal(detectSaveObject(d)),
            R"({"business_id":0,"business_type":"","condition_id":17,"detect_resource_details":"","error":"",)"
            R"("extra":"","is_pass":0,"sign":"","stdout":"","time":1700000000123,"user_id":0,"user_input":"",)"
            R"("user_input_type":0,"uuid":"u"})");
}

TEST(VerdictQueue, ProducerWaitsWhileFullAndDoneReleasesIt) {
  // Room for two verdicts, so the two pushes below fill it and the producer's first push has to
  // wait.
  VerdictQueue queue(2);
  ASSERT_TRUE(queue.push({}));
  ASSERT_TRUE(queue.push({}));
  // Records both results in one number: 1 when the third verdict is accepted, plus 10 when the
  // fourth is refused, so 11 means both happened.
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    JudgementMessage third;
    third.MsgData.ConditionID = 3;
    if (queue.push(third)) pushed = 1;
    if (!queue.push({})) pushed = pushed + 10;  // refused once done is closed
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pushed.load(), 0);  // still waiting for room
  JudgementMessage out;
  // Frees one slot, which lets the third verdict in and leaves the queue full again.
  EXPECT_EQ(queue.tryTake(out), VerdictQueue::Outcome::Verdict);
  while (pushed.load() == 0) std::this_thread::yield();
  // Closed only after the third verdict is known to be queued. Closing earlier could refuse that
  // push too, and the total would be 10 instead of 11.
  queue.closeDone();
  producer.join();
  EXPECT_EQ(pushed.load(), 11);
  // Queued verdicts are still handed out after done; then done shows.
  EXPECT_EQ(queue.tryTake(out), VerdictQueue::Outcome::Verdict);
  EXPECT_EQ(queue.tryTake(out), VerdictQueue::Outcome::Verdict);
  // The last verdict taken is the third one pushed, which shows first-in, first-out order.
  EXPECT_EQ(out.MsgData.ConditionID, 3);
  EXPECT_EQ(queue.tryTake(out), VerdictQueue::Outcome::Done);
}

TEST(WebSocketClient, WaitAfterCloseReportsTheClosedConnectionAndZeroTimesOut) {
  WebSocketClient client("", "", "", "", "", "");
  // With no time to wait, the call returns the timeout error at once and prints the duration as
  // given, negative values included.
  EXPECT_EQ(client.WaitForJudgement(1, 0s).error().text, "等待检测结果超时 (0s)");
  EXPECT_EQ(client.WaitForJudgement(1, -3s).error().text, "等待检测结果超时 (-3s)");
  // Closing from another thread and joining it makes the close complete before the waits below.
  // The second Close checks that repeating it does no harm.
  std::thread closer([&] { client.Close(); });
  closer.join();
  client.Close();
  // The long timeout tells the two outcomes apart: a closed client must answer with the closed
  // error, not sit out 30 seconds.
  EXPECT_EQ(client.WaitForJudgement(1, 30s).error().text, "WebSocket 连接已关闭");
}

}  // namespace
}  // namespace vantorel::api
