// Fault rules on every service the sandbox serves (each answering in its
// own format, with broken bodies and cut connections besides statuses), and
// jobs steered one at a time through the administration API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "sandbox_fixture.hpp"

namespace vantorel::testing {
namespace {

// Posts fault rules and job policies to a running sandbox through /_sandbox, then sends ordinary
// requests and compares what comes back. A rule has to be in place before the request it should
// hit, and one match spends it, so each broken reply needs its own rule() call. Cut replies are
// read through rawExchange, which keeps the partial bytes; the others use the fixture's request
// helpers. The job test sets its policy before it creates any job, then steers the jobs by id.
const std::string kApi = std::string("/api/tenant/") + kSandboxTenant;

// What a raw client saw of one exchange: the bytes, and whether the
// connection ended with a reset rather than a close.
struct RawExchange {
  std::string bytes;
  bool reset = false;
};

// Sends the request in one piece and reads until the connection ends. If the server keeps the
// connection open, this waits for the receive time-out, so a request that expects a whole answer
// should ask for Connection: close.
RawExchange rawExchange(uint16_t port, const std::string& request) {
  RawExchange seen;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each recv to ten seconds without data, not the exchange as a whole.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    // ASSERT macros need a void function, so this records a failure and returns an empty exchange;
    // the calling test runs on.
    ADD_FAILURE() << "cannot talk to the sandbox";
    ::close(fd);
    return seen;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      seen.bytes.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    // Zero from recv is an orderly close. A time-out is negative too, but with another errno, so
    // it leaves reset false. errno is read here, before close() can change it.
    seen.reset = got < 0 && errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return seen;
}

// The match is case-sensitive. A missing header gives an empty string, on which the std::stoul
// used further down would throw.
std::string declaredLength(const std::string& response) {
  const auto at = response.find("Content-Length: ");
  if (at == std::string::npos) return {};
  // 16 is the length of "Content-Length: ". With the header at 17 and its line end at 34, the
  // count is 34 - 17 - 16 = 1, which yields "5".
  return response.substr(at + 16, response.find("\r\n", at) - at - 16);
}

class SandboxFaultRules : public SandboxCliTest {
 protected:
  // A failed ASSERT_EQ leaves only this helper; the test still goes on to its next request,
  // without the rule.
  void rule(const std::string& body) {
    auto answer = sandbox.request("POST", "/_sandbox/faults", body);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
};

TEST_F(SandboxFaultRules, EachServiceRefusesInItsOwnFormat) {
  struct Case {
    const char* name;
    std::string method, path, rulePath;
    nlohmann::json expected;
  };
  // Nested pairs whose first element is a string become a JSON object. The empty list has to be
  // spelled json::array(), because {} would become null.
  const std::vector<Case> cases = {
      {"region resources", "POST", "/region/api/v4/virtual-resource/create", "/region/api/v4/virtual-resource/create",
       {{"code", 503}, {"data", nullptr}, {"message", "维护中"}}},
      {"image builder", "GET", "/region/api/v1/imagebuilder/7/status", "/region/api/v1/imagebuilder/*/status",
       {{"code", 503}, {"message", "维护中"}}},
      {"token service", "POST", "/messaging/auth", "/messaging/auth",
       {{"channels", nlohmann::json::array()}, {"message", "维护中"}}},
      {"platform", "GET", kApi + "/course/list", "/api/tenant/*/course/list",
       {{"data", nullptr}, {"message", "维护中"}, {"status", -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rule(nlohmann::json{{"method", c.method}, {"path", c.rulePath}, {"status", 503}, {"message", "维护中"}}.dump());
    auto answer = sandbox.request(c.method, c.path, c.method == "POST" ? "{}" : "");
    // The HTTP status is the rule's 503 for every service, even where the body carries its own
    // status of -1.
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.json(), c.expected) << answer.body;
  }
}

TEST_F(SandboxFaultRules, ObjectStoreRulesFireInTheStoresFormat) {
  auto grant = sandbox.platform("GET", "/api/s3/put-url?business_type=x&file_name=a.txt&file_size=5&tenant_id=" +
                                           std::string(kSandboxTenant))
                   .json()["data"];
  // The grant holds a full URL while request() takes a path, so the sandbox's base address is cut
  // off the front.
  const std::string put = grant["url"].get<std::string>().substr(sandbox.url().size());
  const std::string type = grant["headers"]["Content-Type"][0];
  rule(R"({"method":"PUT","path":"/objects/*/*/a.txt","status":503,"message":"slow down"})");
  auto refused = sandbox.request("PUT", put, "hello", {{"Content-Type", type}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.contentType, "application/xml");
  EXPECT_NE(refused.body.find("<Error><Code>SlowDown</Code><Message>slow down</Message>"), std::string::npos)
      << refused.body;
  // The same signed URL works after the refusal. This is an ASSERT because the downloads below
  // need the five stored bytes.
  ASSERT_EQ(sandbox.request("PUT", put, "hello", {{"Content-Type", type}}).status, 200);

  // A download cut after its header, then one cut in the middle: the
  // client sees a reset and fewer bytes than declared.
  const std::string address = grant["get_url"];
  const std::string url = sandbox
                              .platform("GET", "/api/s3/v2/get-url?business_type=x&tenant_id=" +
                                                   std::string(kSandboxTenant) + "&get-url=" + address)
                              .json()["data"];
  // No Connection header is needed while a fault ends the connection. For the whole download the
  // final blank line is cut off, so that Connection: close can be added before it.
  const std::string request = "GET " + url.substr(sandbox.url().size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  rule(R"({"method":"GET","path":"/objects/*/*/a.txt","fault":"reset_after_header"})");
  auto cut = rawExchange(sandbox.port(), request);
  EXPECT_TRUE(cut.reset);
  EXPECT_TRUE(cut.bytes.starts_with("HTTP/1.1 200")) << cut.bytes;
  EXPECT_EQ(declaredLength(cut.bytes), "5");
  EXPECT_TRUE(cut.bytes.ends_with("\r\n\r\n")) << cut.bytes;
  rule(R"({"method":"GET","path":"/objects/*/*/a.txt","fault":"reset_mid_body"})");
  auto half = rawExchange(sandbox.port(), request);
  EXPECT_TRUE(half.reset);
  // Half of the five bytes, rounded down, is two: "he".
  EXPECT_TRUE(half.bytes.ends_with("\r\n\r\nhe")) << half.bytes;
  // The rules are used up: the next download is whole.
  auto whole = rawExchange(sandbox.port(), request.substr(0, request.size() - 2) + "Connection: close\r\n\r\n");
  EXPECT_FALSE(whole.reset);
  EXPECT_TRUE(whole.bytes.ends_with("\r\n\r\nhello")) << whole.bytes;
}

TEST_F(SandboxFaultRules, BrokenBodiesAndCutConnectionsOnThePlatform) {
  const std::string course = id(ok({"course", "create", "-n", "C", "--period", "1"}));
  rule(R"({"path":"/api/tenant/*/course/*/detail","fault":"malformed_body"})");
  auto broken = sandbox.platform("GET", kApi + "/course/" + course + "/detail");
  EXPECT_EQ(broken.status, 200);
  // The status stays 200, so only parsing reveals the fault: json() gives a discarded value
  // instead of throwing.
  EXPECT_TRUE(broken.json().is_discarded()) << broken.body;
  EXPECT_TRUE(broken.body.ends_with("#"));

  // Cut off mid-body: the handler ran (the course exists), the answer never
  // arrived whole.
  rule(R"({"method":"POST","path":"/api/tenant/*/course/create","fault":"reset_mid_body"})");
  const std::string body = "name=cut&type=1";
  auto cut = rawExchange(sandbox.port(), "POST " + kApi + "/course/create HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                             kSandboxToken +
                                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(cut.reset);
  const std::size_t header = cut.bytes.find("\r\n\r\n");
  // Must stop the test here, since the arithmetic below would be meaningless with npos.
  ASSERT_NE(header, std::string::npos);
  // The 4 skips the blank line that ends the header. Integer division rounds down, so a declared
  // length of 101 would mean 50 bytes received.
  EXPECT_EQ(cut.bytes.size() - header - 4, std::stoul(declaredLength(cut.bytes)) / 2);
  EXPECT_EQ(ok({"course", "list", "--name", "cut"})["total"], 1);

  EXPECT_EQ(sandbox.request("POST", "/_sandbox/faults", R"({"path":"/x","fault":"explode"})").status, 400);
  // The list is empty because the earlier rules were spent and the refused one was not stored.
  auto listed = sandbox.request("GET", "/_sandbox/faults").json();
  EXPECT_EQ(listed, nlohmann::json::array());
}

TEST_F(SandboxFaultRules, JobsAreSteeredOneAtATime) {
  // An hour keeps both reviews running for the whole test, so a job ends only when it is steered.
  ASSERT_EQ(sandbox.request("POST", "/_sandbox/jobs", R"({"kind":"review","seconds":3600})").status, 200);
  const std::string course = id(ok({"course", "create", "-n", "审核", "--period", "1"}));
  auto submit = [&] {
    return sandbox.platform("POST", kApi + "/course/" + course + "/publish", "name=p&pub_level=1&version_type=0",
                            "application/x-www-form-urlencoded")
        .json()["data"];
  };
  auto first = submit();
  auto second = submit();
  // Takes the application's id, whereas steering uses its job_id. The value is 0 while the job
  // runs, 1 after success and 2 after failure.
  auto status = [&](const nlohmann::json& apply) {
    return sandbox.platform("GET", kApi + "/market/apply/" + std::to_string(apply["id"].get<int64_t>()) + "/status")
        .json()["data"]["testing_status"];
  };
  EXPECT_EQ(status(first), 0);

  const std::string job = "/_sandbox/jobs/" + std::to_string(first["job_id"].get<int64_t>());
  auto steered = sandbox.request("POST", job, R"({"outcome":"failure","reason":"资料不全"})");
  ASSERT_EQ(steered.status, 200) << steered.body;
  EXPECT_EQ(steered.json()["state"], "failure");
  EXPECT_EQ(steered.json()["reason"], "资料不全");
  EXPECT_EQ(status(first), 2);
  EXPECT_EQ(status(second), 0);  // the other job of the kind runs on
  // A job that has ended cannot be steered again.
  EXPECT_EQ(sandbox.request("POST", job, "{}").status, 409);

  // "Finish now" keeps the outcome the job started with.
  auto finished =
      sandbox.request("POST", "/_sandbox/jobs/" + std::to_string(second["job_id"].get<int64_t>()), "");
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.json()["state"], "success");
  EXPECT_EQ(status(second), 1);

  EXPECT_EQ(sandbox.request("POST", "/_sandbox/jobs/999999", "{}").status, 404);
  // This job is already over, yet the answer is 400 and not 409: the outcome is checked before the
  // job's state.
  EXPECT_EQ(sandbox.request("POST", job, R"({"outcome":"maybe"})").status, 400);
  EXPECT_EQ(sandbox.request("GET", job).status, 405);
}

}  // namespace
}  // namespace vantorel::testing
