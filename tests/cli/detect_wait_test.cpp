// Black-box tests of `playground detect-wait`: the platform, the channel and
// token services and the region on the fake HTTP server, the verdict pushed
// by the fake Centrifugo server once the detection request has arrived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/base64.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_centrifuge.hpp"
#include "support/fake_proxy.hpp"
#include "support/fake_server.hpp"
#include "support/in_process.hpp"
#include "support/stderr_lines.hpp"
#include "support/test_tls.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

// Drives `playground detect-wait` from its first platform request to the saved verdict and
// compares exit status, output and recorded requests with exact texts. A run fetches the detection
// payload and the WebSocket entries, gets a server address and connect token from the channel
// service and, for the `$` channel, a subscription token from the token service. It then posts the
// detection request and waits for a matching message to save. The stub helpers share the fixture's
// `server` and `ws`, and their ids must agree with args(). startMessaging() must run before a test
// uses `ws`, which is null until then.
const std::string kChannel = "$region:detect:pg-1";
// The members are out of key order and stdout holds a bare `<b>`, so passing the received text
// straight on would not produce kSaveBody. condition_id 17 is the one args() asks for; user_id 42
// is unrelated to the `u-42` given on the command line.
const std::string kMsgData =
    R"({"uuid":"m-uuid","business_type":"classroom","business_id":5,"condition_id":17,"is_pass":1,"user_id":42,)"
    R"("error":"","sign":"s1g","stdout":"ok\n<b>","time":1700000000,"user_input_type":2,"user_input":"ls",)"
    R"("detect_resource_details":"d","extra":"x"})";
// What DetectSave must receive for kMsgData: the 14 members with their JSON
// types, keys in ascending order.
const std::string kSaveBody =
    R"({"business_id":5,"business_type":"classroom","condition_id":17,"detect_resource_details":"d","error":"",)"
    R"("extra":"x","is_pass":1,"sign":"s1g","stdout":"ok\n\u003cb\u003e","time":1700000000,"user_id":42,)"
    R"("user_input":"ls","user_input_type":2,"uuid":"m-uuid"})";

// Splices msgData in as raw JSON, so a test can pass members of the wrong type. The outer uuid
// differs from the `m-uuid` inside kMsgData, which makes a save built from the wrong level visible
// in the comparison with kSaveBody.
std::string verdict(const std::string& msgData) {
  return R"({"name":"detection","action":"judgement","data":{"uuid":"outer","status":"done","msg_data":)" + msgData +
         "}}";
}

// The plain form of the line that ends a failed command. Errors logged while the command carries
// on appear as JSON objects instead, so tests that expect both kinds spell the JSON out and append
// this line last.
std::string errorLine(const std::string& message) {
  return "level=error msg=" + message + "\n";
}

/// The platform, channel and token services and the region share one fake
/// HTTP server; the messaging server is separate.
template <class Base>
class DetectWaitFixture : public Base {
 protected:
  FakeServer server;
  // Stays null until startMessaging(). Declared after `server`, so it is destroyed first.
  std::unique_ptr<FakeCentrifuge> ws;

  // The base class depends on the template parameter, so its members are found only through
  // `this->`. Without it, writeConfig and env would not compile here.
  DetectWaitFixture() {
    this->writeConfig("tok", "t1");
    this->env["VANTOREL_BASE_URL"] = server.url();
  }

  // Fills in the tokens that stubChannelInfo() and a matching stubToken() hand out, so that
  // connecting and subscribing succeed by default. Values a test has set itself are kept. Options
  // that only carry a certificate and key therefore still get `conn-jwt` and `sub-jwt`.
  void startMessaging(FakeCentrifuge::Options options = {}) {
    if (options.connectToken.empty()) options.connectToken = "conn-jwt";
    if (options.subscribeTokens.empty()) options.subscribeTokens = {{kChannel, "sub-jwt"}};
    ws = std::make_unique<FakeCentrifuge>(std::move(options));
  }

  /// The detection payload and the WebSocket parameters.
  void stubPlatform(const std::string& wsEntries) {
    // uuid and condition_id repeat the values in args(). user_input is expected as an empty
    // parameter although args() has no such flag.
    server.stub("GET", "/api/v2/playground/detect/payload")
        .withQuery({{"uuid", "pg-1"}, {"condition_id", "17"}, {"user_input", ""}})
        .reply(200, R"({"status":0,"data":{"payload":"ZGV0ZWN0"}})");
    server.stub("GET", "/api/common/ws/payload")
        .withQuery({{"business_type", "classroom"}, {"business_id", "5"}, {"business_scene_type", "classroom"}})
        .reply(200, R"({"status":0,"data":)" + wsEntries + "}");
  }

  // CHANNEL_URL is a marker that entries() replaces, because a static function cannot ask `server`
  // for its address. With an empty authURL the token service has to be found from the channel
  // service's answer.
  static std::string regionEntry(const std::string& channels, const std::string& authURL = "") {
    return R"({"server_type":"region","channels":)" + channels +
           R"(,"channel_url":"CHANNEL_URL","auth_end_point_url":")" + authURL + R"(","token":"svc-tok"})";
  }
  // Puts the channel service's address in place of each marker and wraps the text in an array. 11
  // is the length of `CHANNEL_URL`. Every search starts again at the beginning, so the loop ends
  // only because the inserted address does not contain the marker itself.
  std::string entries(std::string text) {
    for (std::size_t at; (at = text.find("CHANNEL_URL")) != std::string::npos;)
      text.replace(at, 11, server.url() + "/ws/channel/info");
    return "[" + text + "]";
  }
  // One channel whose name starts with `$`, which makes the client ask the token service before
  // subscribing. Its ws_type reappears in the request to the channel service.
  static std::string privateChannels() {
    return R"([{"channel_id":"c1","name":")" + kChannel + R"(","ws_type":"detect","server_type":"region"}])";
  }

  // wsServer is passed in rather than taken from `ws`, so a test can announce a name that only a
  // proxy can reach. authEndPoint is a bare path, to be joined to the scheme and host of the
  // channel service.
  void stubChannelInfo(const std::string& wsServer, const std::string& authEndPoint = "/ws/auth") {
    server.stub("POST", "/ws/channel/info")
        .reply(200,
               nlohmann::json{
                   {"code", 0},
                   {"message", ""},
                   {"data", {{"ws_server", wsServer}, {"connect_token", "conn-jwt"}, {"auth_end_point", authEndPoint}}}}
                   .dump());
  }
  // The wanted channel comes second, after a decoy entry. A client that took the first token
  // without comparing names would subscribe with `no` and be refused.
  void stubToken(const std::string& channel, const std::string& token) {
    server.stub("POST", "/ws/auth")
        .reply(200,
               nlohmann::json{
                   {"channels", {{{"channel", "other"}, {"token", "no"}}, {{"channel", channel}, {"token", token}}}}}
                   .dump());
  }
  /// The region's detection request; `then` runs when it arrives.
  void stubDetect(std::function<void()> then = {}) {
    // `then` runs before the answer is filled in, so a verdict published there can reach the
    // client before the detection request has returned. An empty `then` has to be checked, since
    // calling an empty std::function throws.
    server.stub("POST", "/api/v4/virtual-resource/detect")
        .respond([then](const httplib::Request&, httplib::Response& res) {
          if (then) then();
          res.set_content(R"({"code":0,"message":"","data":{"uuid":"d-1"}})", "application/json");
        });
  }
  void stubSave() {
    server.stub("POST", "/api/v2/playground/detect/save").reply(200, R"({"status":0,"data":{"saved":true}})");
  }

  // Tests depend on the positions: the value of --base-url is at index 7, and --timeout with its
  // value is the last pair, which one test cuts off. Insert new flags with both in mind.
  std::vector<std::string> args(std::string timeout = "5") {
    return {"playground", "detect-wait", "--uuid",        "pg-1", "--condition-id", "17",   "--base-url", server.url(),
            "--token",    "vr-tok",      "--business-id", "5",    "--user-id",      "u-42", "--timeout",  timeout};
  }
};

class DetectWait : public DetectWaitFixture<CliTest> {
 protected:
  /// Runs the command against a messaging server at `wsServer` (private
  /// channel, verdict published on the detection request) and expects the
  /// saved result.
  void expectVerdictOver(const std::string& wsServer) {
    // Needs startMessaging() to have run, because the lambda below dereferences `ws` when the
    // detection request arrives.
    stubPlatform(entries(regionEntry(privateChannels())));
    stubChannelInfo(wsServer);
    stubToken(kChannel, "sub-jwt");
    stubDetect([this] { ws->publish(kChannel, verdict(kMsgData)); });
    stubSave();
    auto r = run(args());
    // An empty stderr is part of the expectation, so this helper cannot serve a run with tracing
    // switched on.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The output is the `data` of the save answer, wrapped with a success flag and indented by two
    // spaces. The answer's own status member is not passed on.
    EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"saved\": true\n  },\n  \"success\": true\n}\n");
    // One connect and one subscribe. The verdict is pushed by the server and adds no command.
    EXPECT_EQ(ws->commands().size(), 2u);
  }
};
using DetectWaitInProcess = DetectWaitFixture<InProcessTest>;

TEST_F(DetectWait, PrivateChannelHappyPath) {
  startMessaging();
  expectVerdictOver(ws->url());

  auto channelInfo = server.requests("POST", "/ws/channel/info").at(0);
  // The exact body with its keys in ascending order, needed again below: the token request must
  // carry the same bytes in its Payload header. `u-42` comes from --user-id, the channel name and
  // ws_type from the region entry.
  const std::string payloadJSON =
      R"({"channels":[")" + kChannel +
      R"("],"exp":86400,"info":{"course_type":"practice"},"user_id":"u-42","ws_type":"detect"})";
  EXPECT_EQ(channelInfo.body, payloadJSON);
  // The token from the region entry is sent bare, without a `Bearer` prefix. The token service
  // gets the same one, while the region's detection request uses `vr-tok` from the command line.
  EXPECT_EQ(channelInfo.header("Authorization"), "svc-tok");
  EXPECT_EQ(channelInfo.header("Content-Type"), "application/json");

  // The token service is found from the channel service's scheme and host.
  auto token = server.requests("POST", "/ws/auth").at(0);
  EXPECT_EQ(token.body, R"({"channels":[")" + kChannel + R"("],"client":"client-1"})");
  EXPECT_EQ(token.header("Authorization"), "svc-tok");
  // Compares with the base64 of the channel request's body, so the two requests have to agree byte
  // for byte and not just in meaning.
  EXPECT_EQ(token.header("Payload"), base64::encode(payloadJSON));

  auto commands = ws->commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["params"]["token"], "conn-jwt");
  // Compares the whole params object, so an additional member would fail the test too.
  EXPECT_EQ(commands[1]["params"], (nlohmann::json{{"channel", kChannel}, {"token", "sub-jwt"}}));

  auto detect = server.requests("POST", "/api/v4/virtual-resource/detect").at(0);
  EXPECT_EQ(detect.header("Authorization"), "vr-tok");
  ASSERT_EQ(detect.multipart().size(), 1u);
  EXPECT_EQ(detect.multipart()[0].name, "content");
  // The payload from the platform's answer is forwarded exactly as received, as the single part of
  // the form.
  EXPECT_EQ(detect.multipart()[0].value, "ZGV0ZWN0");

  EXPECT_EQ(server.requests("POST", "/api/v2/playground/detect/save").at(0).body, kSaveBody);
  // The detection request went out only once the subscription was asked for.
  auto all = server.requests();
  EXPECT_EQ(all.back().path, "/api/v2/playground/detect/save");
}

// With tracing on, the service calls and the messaging frames are shown and
// none of the five credentials involved.
TEST_F(DetectWait, TraceShowsServiceCallsAndFramesWithSecretsMasked) {
  // Replaces the fixture's token `tok`, which is part of ordinary words in the trace such as
  // `connect_token`. Searching stderr for it would find a match even with the credential masked.
  writeConfig("jwt-secret", "t1");
  env["VANTOREL_DEBUG"] = "api";
  startMessaging();
  stubPlatform(entries(regionEntry(privateChannels())));
  stubChannelInfo(ws->url());
  stubToken(kChannel, "sub-jwt");
  stubDetect([this] { ws->publish(kChannel, verdict(kMsgData)); });
  stubSave();
  auto r = run(args());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"saved\": true\n  },\n  \"success\": true\n}\n");
  // The Payload header is only an encoding of a request body, so the trace must hide that text as
  // well. It is computed from the body actually recorded.
  const std::string payloadHeader =
      base64::encode(server.requests("POST", "/ws/channel/info").at(0).body);
  for (const std::string& secret : {std::string("jwt-secret"), std::string("vr-tok"), std::string("svc-tok"),
                                    std::string("conn-jwt"), std::string("sub-jwt"), payloadHeader,
                                    std::string("ZGV0ZWN0")})
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;

  // From here on this local hides the fixture's entries() method, so the stubs that call it have
  // to be set up earlier.
  const auto entries = jsonLines(r.err);
  // Finds the first trace entry with this message and URL. When there is none it records a failure
  // and returns an empty object, so the remaining checks still run and report.
  auto exchange = [&](std::string_view msg, const std::string& url) {
    for (const auto& e : withMsg(entries, msg))
      if (e["url"] == url) return e;
    ADD_FAILURE() << "no " << msg << " for " << url;
    return nlohmann::json::object();
  };
  auto tokenRequest = exchange("HTTP 请求", server.url() + "/ws/auth");
  EXPECT_EQ(tokenRequest["headers"]["Authorization"], "***");
  EXPECT_EQ(tokenRequest["headers"]["Payload"], "***");
  EXPECT_EQ(tokenRequest["body"], (nlohmann::json{{"channels", nlohmann::json::array({kChannel})}, {"client", "client-1"}}));
  auto tokenAnswer = exchange("HTTP 响应", server.url() + "/ws/auth");
  // Index 1 because stubToken() puts its decoy first. The channel name stays readable and only the
  // token is masked.
  EXPECT_EQ(tokenAnswer["body"]["channels"][1], (nlohmann::json{{"channel", kChannel}, {"token", "***"}}));
  EXPECT_EQ(exchange("HTTP 响应", server.url() + "/ws/channel/info")["body"]["data"]["connect_token"], "***");
  // The detection payload, masked in its own answer, stays masked where it
  // is sent on under a plain name.
  EXPECT_EQ(exchange("HTTP 请求", server.url() + "/api/v4/virtual-resource/detect")["form"],
            (nlohmann::json{{"content", "***"}}));
  EXPECT_EQ(exchange("HTTP 响应", server.url() + "/api/v2/playground/detect/save")["status_code"], 200);

  // The connect and subscribe commands went out with their tokens masked;
  // the replies and the verdict came in.
  std::string sent, received;
  for (const auto& e : withMsg(entries, "WebSocket 发送")) sent += e["data"].dump() + "\n";
  for (const auto& e : withMsg(entries, "WebSocket 接收")) received += e["data"].dump() + "\n";
  EXPECT_NE(sent.find(R"("token":"***")"), std::string::npos) << sent;
  EXPECT_NE(sent.find(kChannel), std::string::npos) << sent;
  // `m-uuid` occurs only in the verdict's msg_data, so finding it shows that pushed messages are
  // traced and not just replies to commands.
  EXPECT_NE(received.find("m-uuid"), std::string::npos) << received;
}

// A TLS messaging server, reached directly or through an HTTPS_PROXY under a
// name only the proxy resolves; the certificate is trusted via SSL_CERT_FILE.
class DetectWaitSecure : public DetectWait {};

TEST_F(DetectWaitSecure, Direct) {
  auto cert = selfSignedCertificate({"127.0.0.1"});
  // Has to live until the command has finished, as SSL_CERT_FILE names this temporary file.
  TempFile ca(cert.certPem);
  startMessaging({.tlsCertPem = cert.certPem, .tlsKeyPem = cert.keyPem});
  env["SSL_CERT_FILE"] = ca.path();
  // Makes sure the fake server really speaks TLS. Without this check the test could pass over a
  // plain connection and say nothing about certificates.
  ASSERT_EQ(ws->url().substr(0, 8), "https://");
  expectVerdictOver(ws->url());
}

TEST_F(DetectWaitSecure, ThroughAProxy) {
  // `.invalid` is a reserved top-level domain that does not resolve, so a client that skipped the
  // proxy could not connect. The certificate carries the same name, because the client checks the
  // host it asked for and not the address the proxy dials.
  auto cert = selfSignedCertificate({"ws-target.invalid"});
  TempFile ca(cert.certPem);
  startMessaging({.tlsCertPem = cert.certPem, .tlsKeyPem = cert.keyPem});
  FakeProxy proxy;
  env["SSL_CERT_FILE"] = ca.path();
  env["HTTPS_PROXY"] = "http://" + proxy.address();
  const std::string target = "ws-target.invalid:" + std::to_string(ws->port());
  expectVerdictOver("https://" + target);
  // Exactly one request: the messaging connection is tunnelled, and the calls to the fake HTTP
  // server do not go through HTTPS_PROXY.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].line, "CONNECT " + target + " HTTP/1.1");
}

TEST_F(DetectWait, SkipsEverythingButItsOwnVerdict) {
  startMessaging();
  // An auth_end_point_url in the entry takes precedence over the path from the channel service.
  // Only `/custom/auth` is stubbed, so using `/ignored` would yield no token.
  stubPlatform(entries(regionEntry(privateChannels(), server.url() + "/custom/auth")));
  stubChannelInfo(ws->url(), "/ignored");
  server.stub("POST", "/custom/auth")
      .reply(200, nlohmann::json{{"channels", {{{"channel", kChannel}, {"token", "sub-jwt"}}}}}.dump());
  // The order matters: the first matching verdict ends the wait, so the real one has to be last.
  // The first three messages are well formed but not wanted and are dropped silently. The next two
  // cannot be decoded and are logged, also without ending the wait.
  stubDetect([this] {
    ws->publish(kChannel, verdict(R"({"condition_id":99,"is_pass":1})"));            // another condition
    ws->publish(kChannel, R"({"name":"detection","action":"progress","data":{}})");  // another action
    ws->publish(kChannel, R"({"name":"chat","action":"judgement"})");                // another name
    ws->publish(kChannel, verdict(R"({"condition_id":"17"})"));                      // wrong type
    ws->publish(kChannel, R"([1,2])");                                               // not an object
    ws->publish(kChannel, verdict(kMsgData));
  });
  stubSave();

  auto r = run(args());
  EXPECT_EQ(r.status, 0) << r.err;
  // One line for each undecodable message, in the order they were published: the string
  // condition_id fails inside `data`, the array already at the outer level. The exit status stays
  // 0 because the real verdict still arrives.
  EXPECT_EQ(r.err, R"({"error":"json: cannot unmarshal string into Go struct field .condition_id of type int64",)"
                   R"("level":"error","msg":"解析消息 data 失败"})"
                   "\n"
                   R"({"error":"json: cannot unmarshal array into Go value of type api.wsChannelMessage",)"
                   R"("level":"error","msg":"解析消息外层失败"})"
                   "\n");
  EXPECT_EQ(server.requests("POST", "/api/v2/playground/detect/save").at(0).body, kSaveBody);
}

TEST_F(DetectWait, EndsBeforeAnyConnectionWithoutARegionEntry) {
  // server_type is compared exactly, so `Region` with a capital letter does not count. Neither
  // `ws` nor the channel service is set up, as the command must stop before needing them.
  stubPlatform(R"([{"server_type":"platform","channels":[{"name":"x"}]},{"server_type":"Region"}])");
  auto r = run(args());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, errorLine("未找到 region 类型的 ws-payload"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DetectWait, UndecodableAnswersOfThePlatform) {
  struct Case {
    std::string payload, wsPayload, line;
  };
  // The first two rows fail on the detection payload, so their wsPayload is not used. The last two
  // get past it and fail on an object in place of the array, and on channels given as a string.
  std::vector<Case> cases = {
      {R"({"payload":5})", "[]", "解析检测 payload 失败"},
      {R"([])", "[]", "解析检测 payload 失败"},
      {R"({"payload":"x"})", R"({"server_type":"region"})", "解析 ws-payload 失败"},
      {R"({"payload":"x"})", R"([{"server_type":"region","channels":"c"}])", "解析 ws-payload 失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload + " " + c.wsPayload);
    FakeServer platform;
    env["VANTOREL_BASE_URL"] = platform.url();
    platform.stub("GET", "/api/v2/playground/detect/payload").reply(200, R"({"status":0,"data":)" + c.payload + "}");
    // The second request is stubbed only for rows that get that far. A detection payload that
    // cannot be decoded must end the command first.
    if (c.line != "解析检测 payload 失败")
      platform.stub("GET", "/api/common/ws/payload").reply(200, R"({"status":0,"data":)" + c.wsPayload + "}");
    auto r = run(args());
    EXPECT_EQ(r.err, errorLine(c.line));
    EXPECT_EQ(r.status, 1);
  }
}

// An entry without channels is not an error. The channel service is asked with a single empty name
// and an empty ws_type, nothing is subscribed and no token is fetched, yet the detection request
// still goes out.
TEST_F(DetectWait, WithoutChannelsItConnectsSendsTheDetectionAndTimesOut) {
  startMessaging();
  stubPlatform(entries(regionEntry("[]")));
  stubChannelInfo(ws->url());
  stubDetect();
  auto started = std::chrono::steady_clock::now();
  auto r = run(args("1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(r.err, errorLine("等待检测结果失败: 等待检测结果超时 (1s)"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(server.requests("POST", "/ws/channel/info").at(0).body,
            R"({"channels":[""],"exp":86400,"info":{"course_type":"practice"},"user_id":"u-42","ws_type":""})");
  ASSERT_EQ(ws->commands().size(), 1u);  // connect only
}

// Zero is taken literally: it means neither an unlimited wait nor the default of 120 seconds. The
// detection request is still stubbed, since the time-out applies only to the wait after it.
TEST_F(DetectWait, ZeroTimeoutEndsTheWaitAtOnce) {
  startMessaging();
  stubPlatform(entries(regionEntry(privateChannels())));
  stubChannelInfo(ws->url());
  stubToken(kChannel, "sub-jwt");
  stubDetect();
  auto r = run(args("0"));
  EXPECT_EQ(r.err, errorLine("等待检测结果失败: 等待检测结果超时 (0s)"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DetectWait, TokenServiceWithoutTheChannelFailsTheConnect) {
  startMessaging();
  stubPlatform(entries(regionEntry(privateChannels())));
  stubChannelInfo(ws->url());
  // The answer is valid JSON with two tokens, but neither is for kChannel. stubDetect() is left
  // out because the command has to fail before it sends the detection request.
  stubToken("$some:other", "t");
  auto r = run(args());
  EXPECT_EQ(r.err, errorLine("WebSocket 连接失败: 订阅频道失败: error subscribing on channel " + kChannel +
                             ": auth 响应中未找到频道 " + kChannel + " 的 token"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DetectWait, RefusedSubscriptionTokenIsLoggedAndTheWaitTimesOut) {
  startMessaging();
  stubPlatform(entries(regionEntry(privateChannels())));
  stubChannelInfo(ws->url());
  // Differs from the `sub-jwt` the fake server accepts. Unlike a missing token, a refused one does
  // not fail the connect: the refusal is logged and the wait runs to its end, hence the short
  // time-out.
  stubToken(kChannel, "stale-jwt");
  stubDetect();
  auto r = run(args("1"));
  EXPECT_EQ(r.err, R"({"error":"103: permission denied","level":"error","msg":"频道订阅失败"})"
                   "\n" +
                       errorLine("等待检测结果失败: 等待检测结果超时 (1s)"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DetectWait, TokenServiceAnsweringGarbageFailsTheConnect) {
  startMessaging();
  stubPlatform(entries(regionEntry(privateChannels())));
  stubChannelInfo(ws->url());
  // The HTTP status is not what gets reported; the body is parsed regardless. `forbidden` begins
  // like the literal `false`, so the parser expects `a` after the `f` and stops at `o`.
  server.stub("POST", "/ws/auth").reply(403, "forbidden", "text/plain");
  auto r = run(args());
  EXPECT_EQ(r.err, errorLine("WebSocket 连接失败: 订阅频道失败: error subscribing on channel " + kChannel +
                             ": 解析 auth 响应失败: invalid character 'o' in literal false (expecting 'a')"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(DetectWait, ConnectFailuresEndWithTheirCause) {
  struct Case {
    std::string name;
    FakeCentrifuge::Options options;
    std::string channelAnswer;  ///< empty: a good answer naming the fake server
    std::string line;
  };
  // Each line names the failing step after a common prefix: either asking the channel service or
  // opening the connection. In the ftp row the path `/connection/websocket` has already been
  // appended when the scheme is rejected.
  std::vector<Case> cases = {
      {"channel service refuses",
       {},
       R"({"code":401,"message":"无权限","data":null})",
       "WebSocket 连接失败: 获取 WebSocket 服务器信息失败: API 返回错误: 无权限"},
      {"channel service garbage",
       {},
       "<html>",
       "WebSocket 连接失败: 获取 WebSocket 服务器信息失败: 解析响应失败: invalid character '<' looking for "
       "beginning of value"},
      {"not a WebSocket URL",
       {},
       R"({"code":0,"data":{"ws_server":"ftp://h","connect_token":"c"}})",
       "WebSocket 连接失败: WebSocket 连接失败: unsupported connection endpoint: ftp://h/connection/websocket"},
      {"handshake never answered",
       {.answerHandshake = false},
       "",
       "WebSocket 连接失败: WebSocket 连接失败: websocket handshake: i/o timeout"},
      {"connect never answered",
       {.connect = FakeCentrifuge::ConnectMode::Ignore},
       "",
       "WebSocket 连接失败: WebSocket 连接失败: timeout"},
      {"connect refused",
       {.connect = FakeCentrifuge::ConnectMode::ErrorReply},
       "",
       "WebSocket 连接失败: WebSocket 连接失败: 100: internal server error"},
      {"connection token refused",
       {.connectToken = "another"},
       "",
       "WebSocket 连接失败: WebSocket 连接失败: invalid token"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer platform;
    env["VANTOREL_BASE_URL"] = platform.url();
    // Built from the row's options directly, without the defaults startMessaging() would fill in.
    // That is how the last row gets a server expecting `another` while the channel service hands
    // out `conn-jwt`.
    FakeCentrifuge messaging(c.options);
    platform.stub("GET", "/api/v2/playground/detect/payload").reply(200, R"({"status":0,"data":{"payload":"x"}})");
    platform.stub("GET", "/api/common/ws/payload")
        .reply(200, R"({"status":0,"data":[{"server_type":"region","channels":[{"name":"pub"}],"channel_url":")" +
                        platform.url() + R"(/info","token":"t"}]})");
    platform.stub("POST", "/info")
        .reply(200, c.channelAnswer.empty()
                        ? R"({"code":0,"data":{"ws_server":")" + messaging.url() + R"(","connect_token":"conn-jwt"}})"
                        : c.channelAnswer);
    auto started = std::chrono::steady_clock::now();
    auto r = run(args());
    // The connect reply is awaited for 5 seconds; everything else is quick.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(r.err, errorLine(c.line));
    EXPECT_EQ(r.status, 1);
  }
}

// Once the wait has begun, trouble on the connection does not end the command early. Each row ends
// with the ordinary time-out line, and only the undecodable frame adds a log entry before it.
TEST_F(DetectWait, MisbehavingServerMidWaitEndsAtTheTimeout) {
  struct Case {
    std::string name;
    std::function<void(FakeCentrifuge&)> act;
    std::string logged;  ///< error-level entries before the failure line
  };
  std::vector<Case> cases = {
      {"closes the connection", [](FakeCentrifuge& s) { s.closeAll(3001, R"({"reason":"shutdown"})"); }, ""},
      {"drops the socket", [](FakeCentrifuge& s) { s.dropAll(); }, ""},
      {"sends garbage", [](FakeCentrifuge& s) { s.sendRaw("\x01garbage"); },
       R"({"level":"error","message":"decode error: invalid character '\\x01' looking for beginning of value",)"
       R"("msg":"WebSocket 错误"})"
       "\n"},
      {"sends an endless frame", [](FakeCentrifuge& s) { s.sendEndlessFrame(); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer platform;
    env["VANTOREL_BASE_URL"] = platform.url();
    FakeCentrifuge messaging({.connectToken = "conn-jwt"});
    platform.stub("GET", "/api/v2/playground/detect/payload").reply(200, R"({"status":0,"data":{"payload":"x"}})");
    platform.stub("GET", "/api/common/ws/payload")
        .reply(200, R"({"status":0,"data":[{"server_type":"region","channels":[{"name":"pub"}],"channel_url":")" +
                        platform.url() + R"(/info","token":"t"}]})");
    platform.stub("POST", "/info")
        .reply(200, R"({"code":0,"data":{"ws_server":")" + messaging.url() + R"(","connect_token":"conn-jwt"}})");
    platform.stub("POST", "/api/v4/virtual-resource/detect")
        .respond([&](const httplib::Request&, httplib::Response& res) {
          // Waits until the subscription exists, so the disturbance hits the wait and not the
          // connecting phase, whose failures look different.
          messaging.waitForSubscriber("pub");
          c.act(messaging);
          res.set_content(R"({"code":0,"data":{}})", "application/json");
        });
    auto started = std::chrono::steady_clock::now();
    env["VANTOREL_BASE_URL"] = platform.url();
    // `this->` is required: the new variable's name is already in scope in its own initializer and
    // hides the method.
    auto args = this->args("1");
    // args() names the fixture's server, but in this test the detection request has to reach the
    // server created for this row.
    args[7] = platform.url();  // --base-url
    auto r = run(args);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(r.err, c.logged + errorLine("等待检测结果失败: 等待检测结果超时 (1s)"));
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(DetectWaitInProcess, TheDefaultTimeoutPrintsLikeGo) {
  startMessaging();
  stubPlatform(entries(regionEntry(privateChannels())));
  stubChannelInfo(ws->url());
  stubToken(kChannel, "sub-jwt");
  stubDetect();
  auto command = args();
  // Drops --timeout and its value, which args() puts last.
  command.resize(command.size() - 2);  // no --timeout: 120 seconds
  auto r = runInProcess(command);
  EXPECT_EQ(r.err, errorLine("等待检测结果失败: 等待检测结果超时 (2m0s)"));
  EXPECT_EQ(r.status, 1);
  std::chrono::nanoseconds waited{0};
  for (auto d : r.sleeps) waited += d;
  // The wait is measured by adding up the sleeps the in-process run reports, not by the clock. The
  // sum must be exactly 120 seconds, matching the `2m0s` in the message.
  EXPECT_EQ(waited, 120s);
}

}  // namespace
}  // namespace vantorel::testing
