// The protocol side without running commands: both generations' opening,
// version errors, tool list pages and requests refused before any command
// starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <set>

#include "command/root.hpp"
#include "mcp/server.hpp"

namespace vantorel::mcp {
namespace {

constexpr const char* kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

class Protocol : public ::testing::Test {
 protected:
  Protocol() : root(command::rootCommand()) {}

  // Sends `line` and returns the one message it was answered with.
  Json exchange(const std::string& line, ServerOptions options = {}) {
    sent.clear();
    {
      options.cliPath = "/nonexistent/vantorel-cli";
      Server server(options, buildTools(root), [this](const std::string& m) {
        std::lock_guard lock(mutex);
        sent.push_back(m);
      });
      server.handleLine(line);
    }
    EXPECT_EQ(sent.size(), 1u) << line;
    return sent.empty() ? Json() : Json::parse(sent.front());
  }

  command::CommandSpec root;
  std::mutex mutex;
  std::vector<std::string> sent;
};

TEST_F(Protocol, HandshakeAnswersTheAskedVersionWhenKnown) {
  for (auto [asked, answered] : std::initializer_list<std::pair<const char*, const char*>>{
           {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
           {"2026-07-28", "2025-11-25"}}) {
    Json reply = exchange(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                          asked + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(reply["result"]["protocolVersion"], answered) << asked;
    EXPECT_EQ(reply["result"]["capabilities"]["tools"], Json::parse(R"({"listChanged":false})"));
    EXPECT_EQ(reply["result"]["capabilities"]["tasks"]["requests"], Json::parse(R"({"tools":{"call":{}}})"));
    EXPECT_EQ(reply["result"]["serverInfo"]["name"], "vantorel-mcp");
    EXPECT_FALSE(reply["result"].contains("resultType"));
  }
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
}

TEST_F(Protocol, DiscoveryAndTheNewerRevision) {
  Json reply = exchange(std::string(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)") + kModernMeta + "}}");
  const Json result = reply["result"];
  EXPECT_EQ(result["supportedVersions"], Json::array({"2026-07-28"}));
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["capabilities"]["tools"], Json::parse(R"({"listChanged":false})"));
  EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "vantorel-mcp");

  reply = exchange(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})");
  EXPECT_EQ(reply["error"]["code"], -32022);
  EXPECT_EQ(reply["error"]["data"]["requested"], "2027-01-01");
  // Exactly what server/discover lists.
  EXPECT_EQ(reply["error"]["data"]["supported"], result["supportedVersions"]);

  reply = exchange(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})");
  EXPECT_EQ(reply["error"]["code"], -32602);
  reply = exchange(R"({"jsonrpc":"2.0","id":4,"method":"server/discover"})");
  EXPECT_EQ(reply["error"]["code"], -32602);
}

TEST_F(Protocol, ToolListPagesAreStableAndCursorsChecked) {
  ServerOptions options;
  options.pageSize = 40;
  std::vector<std::string> names;
  std::string cursor;
  for (int page = 0; page < 3; ++page) {
    std::string params = cursor.empty() ? "{}" : R"({"cursor":")" + cursor + R"("})";
    Json reply = exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" + params + "}", options);
    for (const auto& t : reply["result"]["tools"]) names.push_back(t["name"].get<std::string>());
    cursor = reply["result"].value("nextCursor", "");
    EXPECT_EQ(cursor.empty(), page == 2);
  }
  EXPECT_EQ(names.size(), 93u);
  std::vector<std::string> expected;
  for (const auto& t : buildTools(root)) expected.push_back(t.name);
  EXPECT_EQ(names, expected);

  for (const char* bad : {R"("x")", R"("tools:0")", R"("tools:93")", R"("tools:1x")", "7"}) {
    Json reply = exchange(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":)") + bad + "}}",
                          options);
    EXPECT_EQ(reply["error"]["code"], -32602) << bad;
  }

  Json modern = exchange(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)") + kModernMeta + "}}");
  EXPECT_EQ(modern["result"]["tools"].size(), 93u);
  EXPECT_EQ(modern["result"]["resultType"], "complete");
  EXPECT_EQ(modern["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "vantorel-mcp");
  Json pong = exchange(std::string(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{)") + kModernMeta + "}}");
  EXPECT_EQ(pong["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "vantorel-mcp");
  EXPECT_EQ(modern["result"]["cacheScope"], "public");
  EXPECT_GT(modern["result"]["ttlMs"].get<int64_t>(), 0);
}

TEST_F(Protocol, ReadOnlyOffersOnlyReadingTools) {
  ServerOptions options;
  options.readOnly = true;
  Json reply = exchange(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", options);
  const Json& tools = reply["result"]["tools"];
  EXPECT_GT(tools.size(), 20u);
  EXPECT_LT(tools.size(), 93u);
  std::set<std::string> names;
  for (const auto& t : tools) names.insert(t["name"].get<std::string>());
  EXPECT_FALSE(names.contains("scenario_preview"));
  EXPECT_FALSE(names.contains("s3_get_put_url"));
  EXPECT_TRUE(names.contains("image_build_wait"));
  EXPECT_TRUE(names.contains("region_resource_network"));
  for (const auto& t : tools) EXPECT_EQ(t["annotations"]["readOnlyHint"], true) << t["name"];
  reply = exchange(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"course_delete","arguments":{"course_id":1}}})",
                   options);
  EXPECT_EQ(reply["error"]["code"], -32602);
}

TEST_F(Protocol, MalformedMessagesAndCallsAreProtocolErrors) {
  struct Case {
    const char* line;
    int code;
    Json id;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"{nope", -32700, nullptr},
           {"[1]", -32600, nullptr},
           {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600, nullptr},
           {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600, 1},
           {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", -32601, 1},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"no_such_tool"}})", -32602, 1},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", -32602, 1},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"course_get","arguments":[5]}})", -32602, 1},
           {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[]})", -32602, 1},
           {R"({"jsonrpc":"2.0","id":"s","method":"ping","params":"x"})", -32602, "s"},
       }) {
    Json reply = exchange(c.line);
    EXPECT_EQ(reply["error"]["code"], c.code) << c.line;
    EXPECT_EQ(reply["id"], c.id) << c.line;
  }
}

TEST_F(Protocol, ArgumentsOutsideTheSchemaAreToolErrors) {
  Json reply = exchange(
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"course_get","arguments":{"course_id":"abc"}}})");
  EXPECT_EQ(reply["result"]["isError"], true);
  EXPECT_EQ(reply["result"]["content"][0]["text"], R"(invalid arguments: argument "course_id" must be an integer, got string)");
}

TEST_F(Protocol, ModernCallsNeedingFilesAskForTheClientsRoots) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"course_create","arguments":{"name":"n","period":1,"description":"@/etc/hostname"},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"roots":{}}}}})";
  Json reply = exchange(call);
  EXPECT_EQ(reply["result"]["resultType"], "input_required");
  EXPECT_EQ(reply["result"]["inputRequests"]["roots"]["method"], "roots/list");
  // Roots sent back that do not hold the file: the file is refused.
  std::string retry = call;
  retry.insert(retry.find(R"(,"_meta")"), R"(,"inputResponses":{"roots":{"roots":[{"uri":"file:///nonexistent-vantorel"}]}})");
  reply = exchange(retry);
  EXPECT_EQ(reply["result"]["resultType"], "complete");
  EXPECT_EQ(reply["result"]["isError"], true);
  EXPECT_TRUE(reply["result"]["content"][0]["text"].get<std::string>().find("no local file may be read") !=
              std::string::npos)
      << reply.dump();
}

TEST_F(Protocol, HandshakeClientsWithRootsAreAskedForThem) {
  sent.clear();
  {
    ServerOptions options;
    options.cliPath = "/nonexistent/vantorel-cli";
    Server server(options, buildTools(root), [this](const std::string& m) {
      std::lock_guard lock(mutex);
      sent.push_back(m);
    });
    server.handleLine(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":"t","version":"1"}}})");
    server.handleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    server.handleLine(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})");
  }
  ASSERT_EQ(sent.size(), 3u);
  Json ask = Json::parse(sent[1]);
  EXPECT_EQ(ask["method"], "roots/list");
  EXPECT_TRUE(ask["id"].is_string());
  EXPECT_EQ(Json::parse(sent[2])["method"], "roots/list");
}

TEST_F(Protocol, TaskRequestsForUnknownTasksAndQuickTools) {
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":1,"method":"tasks/get","params":{"taskId":"task-9"}})")["error"]["code"],
            -32602);
  EXPECT_EQ(exchange(R"({"jsonrpc":"2.0","id":1,"method":"tasks/list"})")["result"]["tasks"], Json::array());
  // Only the long tools run as tasks.
  EXPECT_EQ(exchange(
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"course_get","arguments":{"course_id":1},"task":{}}})")
                ["error"]["code"],
            -32602);
  Json created = exchange(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"asset_convert_file","arguments":{"url":"u"},"task":{"ttl":1000}}})");
  EXPECT_EQ(created["id"], 3);
  EXPECT_EQ(created["result"]["task"]["status"], "working");
  // Kept as long as it runs; the retention counts once it has ended.
  EXPECT_TRUE(created["result"]["task"]["ttl"].is_null());
  EXPECT_EQ(created["result"]["task"]["taskId"].get<std::string>().size(), 32u);
}

// Calls beyond those running wait (and can be cancelled while they wait);
// only past the queue's bound is a call refused, with a tool error.
TEST_F(Protocol, BurstsWaitInABoundedQueue) {
  const auto dir = std::filesystem::temp_directory_path() / ("vantorel-mcp-queue-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto slow = dir / "slow-cli";
  std::ofstream(slow) << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  sent.clear();
  {
    ServerOptions options;
    options.cliPath = slow.string();
    options.maxRunning = 1;
    options.maxQueued = 1;
    Server server(options, buildTools(root), [this](const std::string& m) {
      std::lock_guard lock(mutex);
      sent.push_back(m);
    });
    auto call = [&](int id) {
      server.handleLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                        R"(,"method":"tools/call","params":{"name":"course_get","arguments":{"course_id":1}}})");
    };
    call(1);  // runs
    call(2);  // waits
    call(3);  // refused: the queue is full
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(sent.size(), 1u);
      Json busy = Json::parse(sent[0]);
      EXPECT_EQ(busy["id"], 3);
      EXPECT_EQ(busy["result"]["isError"], true);
      EXPECT_NE(busy["result"]["content"][0]["text"].get<std::string>().find("retry"), std::string::npos);
    }
    // Cancelled while waiting: it leaves the queue unanswered, and its
    // place takes the next call.
    server.handleLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    for (int i = 0; i < 500; ++i) {
      call(4);
      std::lock_guard lock(mutex);
      if (sent.size() == 1u) break;  // accepted
      sent.resize(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(sent.size(), 1u);
  }
  EXPECT_EQ(sent.size(), 1u);  // shutting down answers nothing
  std::filesystem::remove_all(dir);
}

TEST_F(Protocol, NotificationsAreNotAnswered) {
  sent.clear();
  Server server({}, buildTools(root), [this](const std::string& m) { sent.push_back(m); });
  server.handleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  server.handleLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42}})");
  server.handleLine("");
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace vantorel::mcp
