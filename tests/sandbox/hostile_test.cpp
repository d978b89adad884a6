// Misbehaving clients: garbage, an endless header, a huge body and a slow
// trickle. Each is refused or dropped while ordinary requests keep being
// answered promptly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "raw_connection.hpp"
#include "sandbox_process.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kList = std::string("/api/tenant/") + kSandboxTenant + "/course/list";

class SandboxHostile : public ::testing::Test {
 protected:
  SandboxHostile() : sandbox({"--header-timeout-ms", "1000", "--ws-idle-timeout-ms", "400"}) {}
  void SetUp() override { ASSERT_TRUE(sandbox.start()); }

  // Runs ordinary requests until stopped; counts failures and the slowest.
  void startBystander() {
    bystander = std::thread([this] {
      while (!stopBystander) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = sandbox.platform("GET", kList);
        const auto took = std::chrono::steady_clock::now() - start;
        if (answer.status != 200) ++bystanderFailures;
        ++bystanderRequests;
        slowest = std::max<int64_t>(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void TearDown() override {
    stopBystander = true;
    if (bystander.joinable()) bystander.join();
    EXPECT_EQ(bystanderFailures.load(), 0);
    EXPECT_LT(slowest.load(), 2000) << "an ordinary request waited behind a hostile client";
    EXPECT_EQ(sandbox.platform("GET", kList).status, 200);
    EXPECT_EQ(sandbox.stop(), 0) << sandbox.stderrText();
  }

  SandboxProcess sandbox;
  std::thread bystander;
  std::atomic<bool> stopBystander{false};
  std::atomic<int> bystanderFailures{0};
  std::atomic<int> bystanderRequests{0};
  std::atomic<int64_t> slowest{0};
};

TEST_F(SandboxHostile, GarbageGetsA400AndTheConnectionEnds) {
  startBystander();
  RawConnection raw(sandbox.port());
  ASSERT_TRUE(raw.connected());
  raw.send(std::string("\x16\x03\x01\x00\xff garbage \x00\x01\x02\r\n\r\n", 20));
  const std::string answer = raw.readAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("\"status\":-1"), std::string::npos) << answer;
}

TEST_F(SandboxHostile, EndlessHeaderIsCutOff) {
  startBystander();
  RawConnection raw(sandbox.port());
  ASSERT_TRUE(raw.connected());
  raw.send("GET " + kList + " HTTP/1.1\r\nHost: x\r\nX-Endless: ");
  const std::string chunk(8192, 'a');
  bool accepted = true;
  for (int i = 0; i < 200 && accepted; ++i) accepted = raw.send(chunk);  // up to 1.6 MB of one header
  const std::string answer = raw.readAll();
  EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 200);
}

TEST_F(SandboxHostile, HugeBodiesAre413WithoutBeingRead) {
  startBystander();
  {
    RawConnection raw(sandbox.port());
    ASSERT_TRUE(raw.connected());
    raw.send("POST " + kList + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kSandboxToken +
             "\r\nContent-Type: application/json\r\nContent-Length: 104857600\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = raw.readAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    // Without a declared length: chunks until the cap is crossed.
    RawConnection raw(sandbox.port());
    ASSERT_TRUE(raw.connected());
    raw.send("POST /api/tenant/" + std::string(kSandboxTenant) + "/harbor/create HTTP/1.1\r\nHost: x\r\nAuthorization: " +
             kSandboxToken + "\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(0x100000, '{') + "\r\n";
    int sent = 0;
    while (sent < 100 && raw.send(chunk)) ++sent;
    EXPECT_LT(sent, 100) << "the server read 100 MB";
    const std::string answer = raw.readAll();
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
  }
}

TEST_F(SandboxHostile, SlowTrickleIsDroppedAfterTheHeaderTimeout) {
  startBystander();
  RawConnection raw(sandbox.port());
  ASSERT_TRUE(raw.connected());
  const std::string header = "GET " + kList + " HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 's');
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (sent < header.size() && raw.send(header.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(50ms);
    if (std::chrono::steady_clock::now() - start > 5s) break;
  }
  const std::string answer = raw.readAll();
  EXPECT_EQ(answer, "");
  const auto lasted = std::chrono::steady_clock::now() - start;
  EXPECT_LT(lasted, 4s);
  EXPECT_GE(lasted, 900ms);
  EXPECT_GT(bystanderRequests.load(), 5);
}

TEST_F(SandboxHostile, MessagingClientThatNeverAnswersPingsIsDropped) {
  startBystander();
  RawConnection raw(sandbox.port());
  ASSERT_TRUE(raw.connected());
  const auto start = std::chrono::steady_clock::now();
  raw.send("GET /connection/websocket HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  // Reads the handshake answer and the server's pings, answers nothing, and
  // sees the server end the connection (the receive time-out is 10 s).
  const std::string seen = raw.readAll();
  const auto lasted = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 101")) << seen;
  EXPECT_NE(seen.find("\x89"), std::string::npos) << "no ping was sent";
  EXPECT_LT(lasted, 5s);
  EXPECT_GE(lasted, 300ms);
  EXPECT_GT(bystanderRequests.load(), 2);
}

// A client that sends pings far faster than it reads the answers: its write
// queue overflows while a write is in flight, and it is closed as a slow
// reader (3008) without harm to the server or anyone else.
TEST_F(SandboxHostile, PingFloodFasterThanReadingClosesTheSlowReader) {
  startBystander();
  auto params = sandbox.platform("GET", "/api/common/ws/payload?business_type=classroom&business_id=5", "").json();
  const std::string serviceToken = params["data"][0]["token"];
  auto info = sandbox.request("POST", "/messaging/channel", R"({"channels":[],"user_id":"42"})",
                              {{"Authorization", serviceToken}, {"Content-Type", "application/json"}});
  ASSERT_EQ(info.status, 200) << info.body;
  const std::string connectToken = info.json()["data"]["connect_token"];

  for (int round = 0; round < 3; ++round) {
    RawConnection raw(sandbox.port());
    ASSERT_TRUE(raw.connected());
    raw.send(RawConnection::kWebSocketUpgrade);
    ASSERT_TRUE(raw.readUntil("\r\n\r\n").starts_with("HTTP/1.1 101"));
    raw.send(RawConnection::textFrame(R"({"id":1,"params":{"token":")" + connectToken + R"("}})"));
    // One message of 2,000 pings: more answers than the queue holds, all
    // queued while the first is still being written.
    std::string pings;
    for (int id = 2; id < 2002; ++id) pings += R"({"id":)" + std::to_string(id) + R"(,"method":7})" + "\n";
    raw.send(RawConnection::textFrame(pings));
    // The close frame: 0x88, its length, then the code 3008 (0x0BC0).
    const std::string seen = raw.readUntil(std::string("\x0b\xc0", 2));
    EXPECT_NE(seen.find(std::string("\x0b\xc0", 2)), std::string::npos) << "no slow-reader close";
    // Not answering the close, the client is cut soon after.
    const auto start = std::chrono::steady_clock::now();
    raw.readAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

}  // namespace
}  // namespace vantorel::testing
