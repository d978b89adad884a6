// The cap on connections and the messaging connect time-out, driven by raw
// clients: sockets held open without a request, WebSocket upgrades that
// never send `connect`. A newcomer is served all the same, and a client
// that completed a request keeps its connection while the idle unproven
// ones are closed for room.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "raw_connection.hpp"
#include "sandbox_process.hpp"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kList = std::string("/api/tenant/") + kSandboxTenant + "/course/list";

std::string keepAliveList() {
  return "GET " + kList + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kSandboxToken + "\r\n\r\n";
}

// The answer to keepAliveList() ends its envelope with this.
const std::string kEnvelopeEnd = R"("status":0})";

TEST(SandboxConnectionCap, NewcomersAreServedWhileIdleSocketsFillTheCap) {
  SandboxProcess sandbox({"--max-connections", "8"});
  ASSERT_TRUE(sandbox.start());
  // A client that completed a request and keeps its connection open.
  RawConnection proven(sandbox.port());
  ASSERT_TRUE(proven.send(keepAliveList()));
  ASSERT_NE(proven.readUntil(kEnvelopeEnd).find("HTTP/1.1 200"), std::string::npos);

  struct Case {
    const char* name;
    std::string opening;  ///< what each holder sends, then nothing more
  };
  for (const auto& c : {Case{"silent sockets", ""}, Case{"half a header", "GET / HTTP/1.1\r\nHost: x\r\n"},
                        Case{"upgrades without connect", RawConnection::kWebSocketUpgrade}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConnection>> holders;
    for (int i = 0; i < 20; ++i) {
      holders.push_back(std::make_unique<RawConnection>(sandbox.port(), 5));
      ASSERT_TRUE(holders.back()->connected());
      if (!c.opening.empty()) holders.back()->send(c.opening);
    }
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(sandbox.platform("GET", kList).status, 200) << i;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    // The oldest holders were closed for room: they read the end of the
    // stream at once (a WebSocket holder its handshake answer first).
    const auto reading = std::chrono::steady_clock::now();
    const std::string first = holders.front()->readAll();
    EXPECT_LT(std::chrono::steady_clock::now() - reading, 2s) << "the oldest holder is still open";
    EXPECT_TRUE(first.empty() || first.starts_with("HTTP/1.1 101")) << first.substr(0, 100);
    // The client that had completed a request was left alone.
    ASSERT_TRUE(proven.send(keepAliveList()));
    EXPECT_NE(proven.readUntil(kEnvelopeEnd).find("HTTP/1.1 200"), std::string::npos);
  }
}

TEST(SandboxConnectionCap, MessagingClientWithoutConnectIsDroppedAtTheTimeOut) {
  SandboxProcess sandbox({"--ws-connect-timeout-ms", "300"});
  ASSERT_TRUE(sandbox.start());
  RawConnection raw(sandbox.port());
  ASSERT_TRUE(raw.connected());
  const auto start = std::chrono::steady_clock::now();
  raw.send(RawConnection::kWebSocketUpgrade);
  // Reads the handshake answer and the close frame, answers nothing, and
  // sees the server cut the connection after its grace.
  const std::string seen = raw.readAll();
  const auto lasted = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 101")) << seen;
  // The close frame with code 3502 (0x0DAE) and the reason "stale".
  EXPECT_NE(seen.find(std::string("\x0d\xae", 2)), std::string::npos);
  EXPECT_NE(seen.find("stale"), std::string::npos);
  EXPECT_GE(lasted, 250ms);
  EXPECT_LT(lasted, 3s);
  EXPECT_EQ(sandbox.platform("GET", kList).status, 200);
}

}  // namespace
}  // namespace vantorel::testing
