// Lab environments through the real CLI against the real sandbox: the
// platform's playground and deduction endpoints, the region services it
// hands out, and the detection wait receiving its verdict over the
// sandbox's messaging service; plus clients that misbehave on that service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sandbox_fixture.hpp"
#include "support/base64.hpp"
#include "support/websocket.hpp"

namespace vantorel::testing {
namespace {

// Shared ground for the lab tests: prepare() builds a lab through CLI commands, and region(),
// resourceCommand() and detectWait() turn that lab into argument vectors for ok() or refused().
// The lab is returned by value and not kept in the fixture, so each test starts with its own
// prepare(). policy() and detections() bypass the CLI and use the sandbox's /_sandbox endpoints
// directly.
class SandboxLab : public SandboxCliTest {
 protected:
  // Everything is kept as text because it goes back into command lines; replies that carry numeric
  // ids are compared through std::stoll. vrToken and remoteToken belong to different region
  // services and cannot be swapped, and content and cert must name the same resource.
  struct Lab {
    std::string course, scenario, element, condition, resource, classroom, uuid, baseURL, vrToken, remoteToken, cert,
        content;
  };

  // Authors a training element with a scored condition and a course
  // resource, previews it and opens a playground on the preview classroom.
  Lab prepare() {
    Lab lab;
    // The order follows the ids: the chapter needs the course, the scenario the chapter, the
    // element the scenario, the task the element, and the condition both element and task.
    lab.course = id(ok({"course", "create", "-n", "Lab", "--period", "1"}));
    const std::string chapter = id(ok({"chapter", "create", "-n", "ch", "--course-id", lab.course}));
    const std::string scenario = lab.scenario = id(ok({"scenario", "create", "-n", "sc", "--chapter-id", chapter}));
    // Here the new element sits in a nested "element" member of the reply, so that member is
    // handed to id() and not the whole reply.
    lab.element = id(ok({"element", "init", "--scenario-id", scenario, "--type", "training", "-n", "t"})["element"]);
    const std::string task = id(ok({"task", "create", "--element-id", lab.element, "-n", "任务", "--layer", "1"}));
    lab.condition = id(ok({"task", "condition", "create", "--element-id", lab.element, "--task-id", task, "--name",
                           "检测", "--type", "0", "--layer", "1", "--score", "5", "--script", R"({"cmd":"true"})"}));
    lab.resource = id(ok({"resource", "course", "create", lab.course, "-n", "web", "--image-name", "ubuntu",
                          "--image-tag", "22.04", "--connections", "ssh", "--identifier", "container", "--cpu", "0.5",
                          "--memory", "1024"}));
    // The preview yields the classroom, whose id is used as the business id of the playground
    // commands from here on. It arrives as a number and is turned into text for the argument
    // vectors.
    lab.classroom = std::to_string(ok({"scenario", "preview", scenario})["classroom_id"].get<int64_t>());
    lab.uuid = ok({"playground", "init", "--business-id", lab.classroom, "--content-id", lab.element})["uuid"];
    auto catalog = ok({"playground", "catalog", "--business-id", lab.classroom});
    // One catalog reply supplies the region address and two tokens, one for the virtual-resource
    // commands and one for the remote commands.
    lab.baseURL = catalog["base_url"];
    lab.vrToken = catalog["vr_manager"]["token"];
    lab.remoteToken = catalog["remote_cmd"]["token"];
    // The certificate is issued for this one resource in this classroom, and the content below is
    // requested for the same pair. A certificate paired with another resource's content is refused
    // with 403.
    lab.cert = ok({"playground", "deduction", "cert", "--content-resource-id", lab.resource, "--business-id",
                   lab.classroom})["cert"];
    lab.content = ok({"playground", "payload", "--business-id", lab.classroom, "--content-resource-ids",
                      lab.resource})["content"];
    return lab;
  }

  std::vector<std::string> region(const Lab& lab, std::vector<std::string> args) {
    // The token value must stay the last element: the wrong-token test replaces it by position.
    // Since vrToken is appended, remote-cmd calls cannot be built with this helper.
    args.insert(args.end(), {"--base-url", lab.baseURL, "--token", lab.vrToken});
    return args;
  }
  std::vector<std::string> resourceCommand(const Lab& lab, const std::string& verb) {
    // Every verb sends the same content and certificate; no resource uuid is passed, so the
    // resource is identified by what was sent.
    return region(lab, {"region", "resource", verb, "--content-base64", lab.content, "--cert", lab.cert});
  }
  std::vector<std::string> detectWait(const Lab& lab) {
    // The time-out value must stay last, because a test shortens the wait by overwriting
    // args.back(). With "20" the command gives up after 20 seconds.
    return {"playground", "detect-wait", "--uuid", lab.uuid, "--condition-id", lab.condition, "--base-url",
            lab.baseURL, "--token", lab.vrToken, "--business-id", lab.classroom, "--user-id", "1", "--timeout", "20"};
  }
  // Sets how sandbox jobs of the given kind turn out, so it is posted before the command that
  // starts the job. The assertion returns only from this helper: a refused policy marks the test
  // as failed but does not stop it.
  void policy(const std::string& body) { ASSERT_EQ(sandbox.request("POST", "/_sandbox/jobs", body).status, 200); }
  /// The region detection requests the sandbox has answered so far.
  int detections() {
    int count = 0;
    for (const auto& entry : sandbox.request("GET", "/_sandbox/requests").json()) {
      // Requests answered with another status are left out, and matching the end of the path
      // leaves out longer paths below it. The count therefore rises only once a detection has been
      // accepted.
      if (entry["path"].get<std::string>().ends_with("/virtual-resource/detect") && entry["status"] == 200) ++count;
    }
    return count;
  }
};

// Walks one lab from playground to destroyed resource. The steps build on each other: remote
// commands need the created resource's uuid, and the submit log at the end depends on which
// detections were saved before.
TEST_F(SandboxLab, PlaygroundRegionAndDetectionChain) {
  Lab lab = prepare();
  // 36 characters is the text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(lab.uuid.size(), 36u);
  // init is idempotent for the same business and element.
  EXPECT_EQ(ok({"playground", "init", "--business-id", lab.classroom, "--content-id", lab.element})["uuid"], lab.uuid);
  // The region services are served by the sandbox process itself, under /region, so the region
  // commands below reach the same process as the platform commands.
  EXPECT_EQ(lab.baseURL, sandbox.url() + "/region");
  EXPECT_EQ(ok({"playground", "heartbeat", "--business-id", lab.classroom})["alive"], true);
  EXPECT_EQ(ok({"playground", "resource-list", "--business-id", lab.classroom, "--element-id", lab.element,
                "--course-id", lab.course, "--scenario-id", "0"})["list"][0]["id"],
            std::stoll(lab.resource));
  EXPECT_EQ(ok({"playground", "task-list", "--uuid", lab.uuid})["list"][0]["conditions"][0]["id"],
            std::stoll(lab.condition));
  EXPECT_EQ(ok({"playground", "deduction", "config", "--business-id", lab.classroom})["pay_types"].size(), 3u);
  EXPECT_FALSE(ok({"playground", "vr-payload", "--uuid", lab.uuid})["content"].get<std::string>().empty());

  auto created = ok(resourceCommand(lab, "create"));
  EXPECT_EQ(created["status"], "running");
  EXPECT_EQ(created["simulated"], true);
  const std::string vm = created["uuid"];
  EXPECT_EQ(ok(resourceCommand(lab, "status"))["uuid"], vm);
  EXPECT_EQ(ok(resourceCommand(lab, "conn"))["protocol"], "ssh");
  EXPECT_EQ(ok(resourceCommand(lab, "network"))["network"], "connected");

  // The remote command service takes its own token from the catalog, so these arguments are
  // spelled out instead of going through region().
  const std::vector<std::string> remote = {"--base-url", lab.baseURL, "--token", lab.remoteToken};
  auto executed = ok({"region", "remote-cmd", "execute", "--uuid", vm, "--content", "ls /", "--user-id", "7",
                      remote[0], remote[1], remote[2], remote[3]});
  // The content is the command text sent, not a directory listing; the simulated flag below marks
  // the reply accordingly.
  EXPECT_EQ(executed["content"], "ls /");
  EXPECT_EQ(executed["user_id"], 7);
  EXPECT_EQ(executed["simulated"], true);
  EXPECT_EQ(ok({"region", "remote-cmd", "status", "--remote-cmd-uuid", executed["remote_cmd_uuid"], remote[0],
                remote[1], remote[2], remote[3]})["content"],
            "ls /");
  // One command was executed on this resource; the status query above adds nothing to the total.
  EXPECT_EQ(ok({"region", "remote-cmd", "all-status", "--uuid", vm, remote[0], remote[1], remote[2], remote[3]})["total"],
            1);

  // A detection started by hand, then the whole wait: the verdict arrives
  // over the messaging service and is stored on the platform.
  auto ws = ok({"playground", "ws-payload", "--business-id", lab.classroom});
  EXPECT_EQ(ws[0]["channels"][0]["name"], "$classroom:detect:" + lab.classroom);
  const std::string payload = ok({"playground", "detect-payload", "--uuid", lab.uuid, "--condition-id",
                                  lab.condition})["payload"];
  // Start returns a uuid for this one detection, and status is asked by that uuid, not by the
  // playground's.
  auto started = ok(region(lab, {"region", "detect", "start", "--content-base64", payload}));
  auto detected = ok(region(lab, {"region", "detect", "status", "--detect-uuid", started["uuid"]}));
  EXPECT_EQ(detected["status"], "done");
  EXPECT_EQ(detected["is_pass"], 1);

  // This single command covers what was done by hand above and also stores the verdict, so its
  // reply is the saved record with an id of its own.
  auto saved = ok(detectWait(lab));
  EXPECT_EQ(saved["condition_id"], std::stoll(lab.condition));
  EXPECT_EQ(saved["is_pass"], 1);
  EXPECT_EQ(saved["uuid"], lab.uuid);
  // A result saved by hand joins the log, newest first.
  auto byHand = ok({"playground", "detect-save", "--result",
                    R"({"uuid":")" + lab.uuid + R"(","condition_id":)" + lab.condition + R"(,"is_pass":0})"});
  EXPECT_EQ(byHand["is_pass"], 0);
  // The playground uuid "u" is made up as well, but the refusal names the condition.
  EXPECT_EQ(refused({"playground", "detect-save", "--result", R"({"uuid":"u","condition_id":99999})"}),
            "level=error msg=[404] 任务条件 99999 不存在\n");
  auto log = ok({"playground", "detect-submitlog", "--uuid", lab.uuid, "--condition-id", lab.condition});
  // Three verdicts exist by now, yet the total is 2: the wait's and the one saved by hand. The
  // detection started through the region alone left no entry in the log.
  EXPECT_EQ(log["total"], 2);
  EXPECT_EQ(log["list"][0]["id"], byHand["id"]);
  EXPECT_EQ(log["list"][1]["id"], saved["id"]);

  // Stopping also saves an image. Its id is kept in the reply so that the image list can be
  // checked against it.
  auto stopped = ok(resourceCommand(lab, "stop"));
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(ok({"playground", "save-image-list", "--base-url", lab.baseURL, "--token", lab.vrToken,
                "--content-base64", lab.content, "--save-image-list-url",
                "/api/v4/virtual-resource/save-image/list"})["list"][0]["id"],
            stopped["saved_image"]["id"]);
  // Connection details need a running resource, so a stopped one is refused, while destroy still
  // accepts it with the same content and certificate.
  EXPECT_EQ(refused(resourceCommand(lab, "conn")), "level=error msg=[code=1] 虚拟资源未运行（当前状态 stopped）\n");
  EXPECT_EQ(ok(resourceCommand(lab, "destroy"))["status"], "destroyed");
}

TEST_F(SandboxLab, JobPoliciesDecideResourcesAndVerdicts) {
  Lab lab = prepare();
  policy(R"({"kind":"resource","outcome":"failure","reason":"配额不足"})");
  // A failed resource is not a failed command: create still succeeds and reports the outcome in
  // status and reason, hence ok() and not refused().
  auto created = ok(resourceCommand(lab, "create"));
  EXPECT_EQ(created["status"], "failed");
  EXPECT_EQ(created["reason"], "配额不足");
  EXPECT_EQ(refused(resourceCommand(lab, "conn")), "level=error msg=[code=1] 虚拟资源未运行（当前状态 failed）\n");

  policy(R"({"kind":"verdict","outcome":"failure","reason":"文件 /tmp/ok 不存在"})");
  // In the same way a failing verdict is a normal result of the wait. It is saved with is_pass 0,
  // and the policy's reason becomes its error text.
  auto saved = ok(detectWait(lab));
  EXPECT_EQ(saved["is_pass"], 0);
  EXPECT_EQ(saved["error"], "文件 /tmp/ok 不存在");

  // A verdict that takes longer than the wait ends it at its time-out.
  policy(R"({"kind":"verdict","seconds":30})");
  auto args = detectWait(lab);
  // Replaces the "20" at the end of detectWait(). With a verdict due after 30 seconds and a wait
  // of 1, the time-out comes first and appears in the message as (1s).
  args.back() = "1";
  EXPECT_EQ(refused(args), "level=error msg=等待检测结果失败: 等待检测结果超时 (1s)\n");
}

TEST_F(SandboxLab, RegionRefusesForeignTokensAndForgedDocuments) {
  Lab lab = prepare();
  auto wrongToken = resourceCommand(lab, "status");
  wrongToken[wrongToken.size() - 1] = lab.remoteToken;  // --token is last: the remote_cmd service's token
  EXPECT_EQ(refused(wrongToken), "level=error msg=[401] unauthorized: invalid token\n");

  // The unchanged command gets past the token check and fails later, because this test has not
  // created a resource.
  EXPECT_EQ(refused(resourceCommand(lab, "status")),
            "level=error msg=[404] 虚拟资源不存在，请先 region resource create\n");
  // A payload whose members were changed no longer carries a valid signature.
  auto document = nlohmann::json::parse(*base64::decode(lab.content));
  // The edited value still has the form of a UUID and the document is still valid JSON, so what no
  // longer fits is the signature.
  document["playground_uuid"] = "00000000-0000-4000-8000-000000000000";
  auto forged = region(lab, {"region", "resource", "create", "--content-json", document.dump()});
  EXPECT_EQ(refused(forged), "level=error msg=[400] content 不是有效的签名文档\n");
  EXPECT_EQ(refused({"playground", "payload", "--business-id", lab.classroom, "--content-resource-ids", "99999"}),
            "level=error msg=[404] 内容资源 99999 不存在\n");
}

TEST_F(SandboxLab, AVerdictStaysWithTheDetectionThatProducedIt) {
  Lab lab = prepare();
  // A detection nobody waits for passes; its verdict is held on the channel.
  const std::string payload =
      ok({"playground", "detect-payload", "--uuid", lab.uuid, "--condition-id", lab.condition})["payload"];
  // Both detections in this part use the same playground and condition, so those two values cannot
  // tell the verdicts apart.
  ok(region(lab, {"region", "detect", "start", "--content-base64", payload}));
  // The next wait runs its own detection, which fails: it must not take the
  // earlier pass for its own.
  policy(R"({"kind":"verdict","outcome":"failure","reason":"第二次检测未通过"})");
  auto saved = ok(detectWait(lab));
  EXPECT_EQ(saved["is_pass"], 0);
  EXPECT_EQ(saved["error"], "第二次检测未通过");

  // Nor when the earlier verdict is published while the wait is running:
  // an hour-long detection is started by hand, then finished (steered)
  // once the waiter's own detection has gone out.
  policy(R"({"kind":"verdict","seconds":3600})");
  auto early = ok(region(lab, {"region", "detect", "start", "--content-base64", payload}));
  auto jobs = sandbox.request("GET", "/_sandbox/jobs").json()["jobs"];
  ASSERT_FALSE(jobs.empty());
  // The newest job is last in the list. The check below ties it to the detection just started, so
  // that the later steering finishes that job and no other.
  const int64_t earlyJob = jobs.back()["id"];
  EXPECT_EQ(jobs.back()["input"]["uuid"], early["uuid"]);
  // The 2 seconds keep the waiter's own verdict back long enough for the earlier one to be
  // published while the wait is still running.
  policy(R"({"kind":"verdict","outcome":"failure","reason":"仍未通过","seconds":2})");
  // Must be read before the thread starts. Otherwise the waiter's request could already be
  // included, and the loop below would see no change and run to its limit.
  const int before = detections();
  ProcessResult waited;
  // run() hands back the raw process result, which the main thread reads only after join(). Until
  // then the checks are EXPECT, not ASSERT: an early return would destroy a joinable thread and
  // terminate the program.
  std::thread waiter([&] { waited = run(detectWait(lab)); });
  // Polls until the waiter's detection has been accepted. 400 rounds of 25 ms bound the sleeping
  // to 10 seconds, so a waiter that never gets there cannot hang the test.
  for (int i = 0; i < 400 && detections() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto steered = sandbox.request("POST", "/_sandbox/jobs/" + std::to_string(earlyJob), "{}");
  EXPECT_EQ(steered.status, 200) << steered.body;
  EXPECT_EQ(steered.json()["state"], "success");
  waiter.join();
  ASSERT_EQ(waited.status, 0) << waited.err;
  // The raw output still has the outer envelope, so the record is taken from its data member. The
  // error text shows the waiter got its own verdict.
  EXPECT_EQ(nlohmann::json::parse(waited.out)["data"]["error"], "仍未通过");
  // The steered detection did pass, which proves there was a different verdict the waiter could
  // have taken by mistake.
  EXPECT_EQ(ok(region(lab, {"region", "detect", "status", "--detect-uuid", early["uuid"]}))["is_pass"], 1);
}

TEST_F(SandboxLab, UnknownBusinessesAndForeignCertificatesAreRefused) {
  Lab lab = prepare();
  const std::vector<std::vector<std::string>> unknown = {
      {"playground", "init", "--business-id", "999999", "--content-id", lab.element},
      {"playground", "catalog", "--business-id", "999999"},
      {"playground", "heartbeat", "--business-id", "999999"},
      {"playground", "ws-payload", "--business-id", "999999"},
      {"playground", "deduction", "config", "--business-id", "999999"},
      {"playground", "deduction", "cert", "--content-resource-id", lab.resource, "--business-id", "999999"},
  };
  for (const auto& args : unknown) EXPECT_EQ(refused(args), "level=error msg=[404] 班级 999999 不存在\n") << args[1];
  // The classroom id exists, but under the type exam it is not found; the message then speaks of a
  // business and not of a classroom.
  EXPECT_EQ(refused({"playground", "ws-payload", "--business-id", lab.classroom, "--business-type", "exam"}),
            "level=error msg=[404] 业务 " + lab.classroom + " 不存在\n");

  // A certificate pays for one resource: another resource of the course
  // cannot be started with it.
  const std::string other = id(ok({"resource", "course", "create", lab.course, "-n", "db", "--image-name", "ubuntu",
                                   "--image-tag", "22.04", "--connections", "ssh", "--identifier", "container",
                                   "--cpu", "0.5", "--memory", "1024"}));
  const std::string otherContent = ok({"playground", "payload", "--business-id", lab.classroom,
                                       "--content-resource-ids", other})["content"];
  auto foreign = region(lab, {"region", "resource", "create", "--content-base64", otherContent, "--cert", lab.cert});
  EXPECT_EQ(refused(foreign), "level=error msg=[403] 扣费凭证不属于该资源（凭证对应内容资源 " + lab.resource + "）\n");
  // The refused attempt did not use up the certificate: it still starts the resource it was issued
  // for.
  EXPECT_EQ(ok(resourceCommand(lab, "create"))["status"], "running");
}

// A raw messaging client: dials the sandbox's WebSocket endpoint and
// collects what the server sends and how it closed.
class Messaging {
 public:
  // Both callbacks capture this and store what they receive under the mutex, then wake the waiting
  // methods. A failed dial is recorded as a test failure and leaves connection_ null, so trySend()
  // returns false.
  explicit Messaging(const std::string& baseURL) {
    ws::DialOptions options;
    options.handshakeTimeout = std::chrono::seconds(5);
    options.onMessage = [this](std::string message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      changed_.notify_all();
    };
    options.onClose = [this](const ws::CloseInfo& info) {
      std::lock_guard lock(mutex_);
      closed_ = info;
      changed_.notify_all();
    };
    auto dialed = ws::Connection::dial("ws" + baseURL.substr(4) + "/connection/websocket", std::move(options));
    EXPECT_TRUE(dialed.has_value()) << (dialed ? "" : dialed.error().text);
    if (dialed) connection_ = std::move(*dialed);
  }
  void send(std::string text) { ASSERT_TRUE(trySend(std::move(text))); }
  // False means there is no connection or the write failed. Use this instead of send() where the
  // server may close in the middle of the write.
  bool trySend(std::string text) {
    return connection_ && connection_->write(std::move(text), std::chrono::seconds(5)).has_value();
  }
  /// How the server closed the connection (waits up to 10 s).
  std::optional<ws::CloseInfo> closed() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a close that came earlier returns at once. If
    // none comes within the time, the result is empty.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return closed_.has_value(); });
    return closed_;
  }
  // Hands out messages in order of arrival, removing each one. After 10 seconds without any it
  // returns an empty string, which a plain JSON parse would reject with an exception.
  std::string nextMessage() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !messages_.empty(); });
    if (messages_.empty()) return {};
    std::string first = messages_.front();
    messages_.erase(messages_.begin());
    return first;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::optional<ws::CloseInfo> closed_;
  // Declared last so that it is destroyed first: callbacks that still run during its teardown find
  // the mutex, the condition variable and the stored data alive.
  std::unique_ptr<ws::Connection> connection_;
};

// Follows the chain a subscriber needs: the classroom credential yields a connect token,
// connecting yields a client id, and credential plus client id yield a token for one channel. Each
// link is also tried with something that does not belong to it.
TEST_F(SandboxLab, ChannelGrantsFollowTheCallersCredential) {
  Lab lab = prepare();
  // A second preview of the same scenario gives another classroom, and with it a channel and a
  // credential that are genuine but not this client's.
  const std::string otherClassroom =
      std::to_string(ok({"scenario", "preview", lab.scenario})["classroom_id"].get<int64_t>());
  const std::string mine = "$classroom:detect:" + lab.classroom;
  const std::string theirs = "$classroom:detect:" + otherClassroom;
  auto credential = [&](const std::string& classroom) {
    return ok({"playground", "ws-payload", "--business-id", classroom})[0]["token"].get<std::string>();
  };
  const std::string token = credential(lab.classroom);
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  auto call = [&](const std::string& path, const std::string& body, const std::string& as,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", as);
    headers.emplace_back("Content-Type", "application/json");
    return sandbox.request("POST", path, body, headers);
  };

  // The credential is the platform user's: another user id gets no
  // connection.
  auto foreignUser = call("/messaging/channel", R"({"channels":[")" + mine + R"("],"user_id":"42"})", token);
  EXPECT_EQ(foreignUser.status, 403);
  EXPECT_EQ(foreignUser.json()["message"], "无权以用户 42 的身份连接");
  auto info = call("/messaging/channel", R"({"channels":[")" + mine + R"("],"user_id":"1"})", token);
  ASSERT_EQ(info.status, 200) << info.body;
  Messaging client(sandbox.url());
  // The connect command carries no method. Its reply holds the client id, which the channel
  // authorisation below needs, so it has to come first.
  client.send(R"({"id":1,"params":{"token":")" + info.json()["data"]["connect_token"].get<std::string>() + R"("}})");
  const std::string clientID = nlohmann::json::parse(client.nextMessage())["result"]["client"];

  // Whatever the client's own Payload header claims, only the channel of
  // the credential's classroom is granted.
  const std::string claim =
      base64::encode(R"({"channels":[")" + mine + R"(",")" + theirs + R"("],"user_id":"1"})");
  auto tokens = call("/messaging/auth", R"({"channels":[")" + mine + R"(",")" + theirs + R"("],"client":")" +
                                            clientID + R"("})",
                     token, {{"Payload", claim}});
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  // Two channels were requested and one comes back. The rest is left out silently with status 200,
  // and the size is asserted because the next line indexes the list.
  ASSERT_EQ(tokens.json()["channels"].size(), 1u) << tokens.body;
  EXPECT_EQ(tokens.json()["channels"][0]["channel"], mine);
  // The other classroom's credential does not serve this connection.
  auto crossed = call("/messaging/auth", R"({"channels":[")" + theirs + R"("],"client":")" + clientID + R"("})",
                      credential(otherClassroom));
  EXPECT_EQ(crossed.status, 403);
  EXPECT_EQ(crossed.json()["channels"], nlohmann::json::array());

  // The other classroom's channel exists, but a made-up token gives the client code 103 while its
  // connection stays open: the next command is answered on it.
  client.send(R"({"id":2,"method":1,"params":{"channel":")" + theirs + R"(","token":"guess"}})");
  EXPECT_EQ(client.nextMessage(), R"({"id":2,"error":{"code":103,"message":"permission denied"}})");
  client.send(R"({"id":3,"method":1,"params":{"channel":")" + mine + R"(","token":")" +
              tokens.json()["channels"][0]["token"].get<std::string>() + R"("}})");
  EXPECT_EQ(client.nextMessage(), R"({"id":3,"result":{}})");
}

// Uses a sandbox process of its own and no lab, since the messages are written by hand. The same
// process must outlast every bad client and then serve a good one.
TEST(SandboxMessaging, MisbehavingClientsAreClosedWhileOthersAreServed) {
  SandboxProcess sandbox;
  ASSERT_TRUE(sandbox.start());
  struct Case {
    const char* name;
    std::string send;
    int code;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 not json", 3501},
      {"command before connect", R"({"id":1,"method":1,"params":{"channel":"x"}})", 3501},
      {"zero id", R"({"params":{"token":"x"}})", 3501},
      {"forged token", R"({"id":1,"params":{"token":"abc.42"}})", 3500},
      {"oversized message", std::string(128 * 1024, 'x'), 1009},
  };
  // Each case dials afresh, because the server is expected to close the connection after the first
  // bad message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Messaging client(sandbox.url());
    if (c.code == 1009) {
      // The server refuses the frame from its header and closes while the
      // rest is still on the way: the close frame may be lost to the reset.
      client.trySend(c.send);
      auto closed = client.closed();
      ASSERT_TRUE(closed.has_value());
      // Code 0 is accepted too: it stands for a close whose frame did not arrive.
      EXPECT_TRUE(closed->code == 1009 || closed->code == 0) << closed->code;
      continue;
    }
    client.send(c.send);
    auto closed = client.closed();
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, c.code);
  }
  // A well-behaved client connects with the channel service's token, pings,
  // and is refused a private channel without its subscription token.
  const std::string classroom = openClassroom(sandbox);
  auto params =
      sandbox.platform("GET", "/api/common/ws/payload?business_type=classroom&business_id=" + classroom, "").json();
  const std::string serviceToken = params["data"][0]["token"];
  const std::string body = R"({"channels":["$classroom:detect:)" + classroom + R"("],"user_id":"1"})";
  // The body is the same as in the accepted request below, so the 401 comes from the Authorization
  // value alone.
  EXPECT_EQ(sandbox.request("POST", "/messaging/channel", body, {{"Authorization", "wrong"}}).status, 401);
  auto info = sandbox.request("POST", "/messaging/channel", body,
                              {{"Authorization", serviceToken}, {"Content-Type", "application/json"}});
  ASSERT_EQ(info.status, 200) << info.body;
  const std::string connectToken = info.json()["data"]["connect_token"];
  Messaging good(sandbox.url());
  good.send(R"({"id":1,"params":{"token":")" + connectToken + R"(","name":"go"}})");
  // Parsing without exceptions turns a missing or malformed reply into a value that is not an
  // object, so the assertion reports it.
  auto reply = nlohmann::json::parse(good.nextMessage(), nullptr, false);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["id"], 1);
  EXPECT_FALSE(reply["result"]["client"].get<std::string>().empty());
  good.send(R"({"id":2,"method":7})");
  EXPECT_EQ(good.nextMessage(), R"({"id":2})");
  // Leaving the token out is answered just like a wrong one, with code 103 and not with a close.
  good.send(R"({"id":3,"method":1,"params":{"channel":"$classroom:detect:)" + classroom + R"("}})");
  EXPECT_EQ(good.nextMessage(), R"({"id":3,"error":{"code":103,"message":"permission denied"}})");
  // The platform's HTTP side still answers after all the closed connections.
  EXPECT_EQ(sandbox.platform("GET", std::string("/api/tenant/") + kSandboxTenant + "/course/list", "").status, 200);
}

}  // namespace
}  // namespace vantorel::testing
