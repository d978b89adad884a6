// Long calls as tasks of the newer revision's tasks extension, at the level
// of messages: what the official client cannot show (unknown ids, a client
// that did not declare the extension, a task of the other generation, the
// end of a task's retention).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "command/root.hpp"
#include "mcp/server.hpp"

namespace vantorel::mcp {
namespace {

using namespace std::chrono_literals;

// One server, lines in, the answer to a request out.
class Session {
 public:
  explicit Session(ServerOptions options)
      : root_(command::rootCommand()), server_(std::move(options), buildTools(root_), [this](const std::string& m) {
          std::lock_guard lock(mutex_);
          messages_.push_back(Json::parse(m));
          arrived_.notify_all();
        }) {}

  void send(const std::string& line) { server_.handleLine(line); }

  // The answer to request `id` (null when none came in time).
  Json answer(int id) {
    std::unique_lock lock(mutex_);
    Json found;
    arrived_.wait_for(lock, 10s, [&] {
      for (const auto& m : messages_) {
        if (m.contains("id") && m["id"] == id && !m.contains("method")) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // A request of the newer revision; `tasks`: the client declares the extension.
  Json request(int id, const std::string& method, Json params, bool tasks = true) {
    Json caps = Json::object();
    if (tasks) caps["extensions"] = Json{{"io.modelcontextprotocol/tasks", Json::object()}};
    params["_meta"] = Json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                           {"io.modelcontextprotocol/clientCapabilities", caps}};
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    return answer(id);
  }

  // Polls tasks/get until the task has left `working`.
  Json ended(const std::string& taskId, int firstId) {
    Json state;
    for (int id = firstId; id < firstId + 1000; ++id) {
      state = request(id, "tasks/get", Json{{"taskId", taskId}});
      if (state["result"].value("status", "") != "working") break;
      std::this_thread::sleep_for(5ms);
    }
    return state;
  }

 private:
  command::CommandSpec root_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Json> messages_;
  Server server_;
};

ServerOptions withCli(const std::string& cli) {
  ServerOptions options;
  options.cliPath = cli;
  return options;
}

const Json kConvert = Json{{"name", "asset_convert_file"}, {"arguments", Json{{"url", "https://h/a.pptx"}}}};

TEST(TasksExtension, OfferedInDiscoveryAndDecidedByTheServer) {
  Session session(withCli("/nonexistent/vantorel-cli"));
  Json discovered = session.request(1, "server/discover", Json::object());
  EXPECT_EQ(discovered["result"]["capabilities"]["extensions"], Json::parse(R"({"io.modelcontextprotocol/tasks":{}})"));
  EXPECT_FALSE(discovered["result"]["capabilities"].contains("tasks"));

  // No per-tool task support in this revision's tool list.
  Json listed = session.request(2, "tools/list", Json::object());
  for (const auto& tool : listed["result"]["tools"]) EXPECT_FALSE(tool.contains("execution")) << tool["name"];

  // A long tool for a client without the extension, and a quick tool (a
  // stray `task` of the older revision changes nothing): ordinary results.
  Json plain = session.request(3, "tools/call", kConvert, false);
  EXPECT_EQ(plain["result"]["resultType"], "complete");
  EXPECT_EQ(plain["result"]["isError"], true);
  Json quick = session.request(
      4, "tools/call", Json{{"name", "course_get"}, {"arguments", Json{{"course_id", 1}}}, {"task", Json::object()}});
  EXPECT_EQ(quick["result"]["resultType"], "complete");
  EXPECT_FALSE(quick["result"].contains("taskId"));
}

TEST(TasksExtension, TaskRequestsAreCheckedBeforeAnyTaskIsLookedUp) {
  Session session(withCli("/nonexistent/vantorel-cli"));
  Json undeclared = session.request(1, "tasks/get", Json{{"taskId", "x"}}, false);
  EXPECT_EQ(undeclared["error"]["code"], -32021);
  EXPECT_EQ(undeclared["error"]["data"],
            Json::parse(R"({"requiredCapabilities":{"extensions":{"io.modelcontextprotocol/tasks":{}}}})"));
  struct Case {
    const char* method;
    Json params;
    int code;
  };
  int id = 2;
  for (const Case& c : std::initializer_list<Case>{
           {"tasks/get", Json{{"taskId", "0123456789abcdef0123456789abcdef"}}, -32602},
           {"tasks/cancel", Json{{"taskId", "nope"}}, -32602},
           {"tasks/update", Json{{"taskId", "nope"}, {"inputResponses", Json::object()}}, -32602},
           {"tasks/update", Json{{"taskId", "nope"}}, -32602},
           {"tasks/get", Json::object(), -32602},
           {"tasks/list", Json::object(), -32601},    // not in this revision: no task of
           {"tasks/result", Json::object(), -32601},  // another caller can be listed
       }) {
    Json reply = session.request(id++, c.method, c.params);
    EXPECT_EQ(reply["error"]["code"], c.code) << c.method << " " << c.params.dump();
  }
}

TEST(TasksExtension, ALongCallRunsAsATaskUntilItsRetentionEnds) {
  ServerOptions options = withCli("/nonexistent/vantorel-cli");
  options.taskRetention = 300ms;
  options.taskPollInterval = 250ms;
  Session session(options);
  Json created = session.request(1, "tools/call", kConvert);
  const Json& task = created["result"];
  ASSERT_EQ(task["resultType"], "task") << created.dump();
  EXPECT_EQ(task["status"], "working");
  EXPECT_TRUE(task["ttlMs"].is_null());
  EXPECT_EQ(task["pollIntervalMs"], 250);
  EXPECT_EQ(task["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "vantorel-mcp");
  const std::string taskId = task["taskId"].get<std::string>();
  EXPECT_EQ(taskId.size(), 32u);

  Json state = session.ended(taskId, 10)["result"];
  EXPECT_EQ(state["resultType"], "complete");
  EXPECT_EQ(state["status"], "completed");
  // A command that cannot start is a tool error: the task completed with it.
  EXPECT_EQ(state["result"]["isError"], true);
  EXPECT_GE(state["ttlMs"].get<int64_t>(), 300);

  // A handshake client cannot reach it, tasks/update has nothing to answer.
  session.send(R"({"jsonrpc":"2.0","id":2000,"method":"tasks/get","params":{"taskId":")" + taskId + R"("}})");
  EXPECT_EQ(session.answer(2000)["error"]["code"], -32602);
  Json updated =
      session.request(2001, "tasks/update", Json{{"taskId", taskId}, {"inputResponses", Json{{"k", Json::object()}}}});
  EXPECT_EQ(updated["result"]["resultType"], "complete");

  // Forgotten once its retention has passed.
  Json gone;
  for (int id = 3000; id < 4000; ++id) {
    gone = session.request(id, "tasks/get", Json{{"taskId", taskId}});
    if (gone.contains("error")) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(gone["error"]["code"], -32602);
}

TEST(TasksExtension, CancellingATaskEndsItsCommand) {
  const auto dir = std::filesystem::temp_directory_path() / ("vantorel-mcp-tasks-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto slow = dir / "slow-cli";
  const auto pidFile = dir / "pid";
  std::ofstream(slow) << "#!/bin/sh\necho $$ > " << pidFile.string() << "\nexec sleep 30\n";
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  {
    Session session(withCli(slow.string()));
    Json created = session.request(1, "tools/call", kConvert);
    const std::string taskId = created["result"]["taskId"].get<std::string>();
    pid_t pid = 0;
    for (int i = 0; i < 2000 && pid == 0; ++i) {
      std::ifstream(pidFile) >> pid;
      if (pid == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(pid, 0);
    Json state = session.request(2, "tasks/get", Json{{"taskId", taskId}});
    EXPECT_EQ(state["result"]["status"], "working");

    Json ack = session.request(3, "tasks/cancel", Json{{"taskId", taskId}});
    EXPECT_EQ(ack["result"]["resultType"], "complete");
    EXPECT_EQ(ack["result"].size(), 2u) << ack.dump();  // and _meta: an empty acknowledgement
    state = session.request(4, "tasks/get", Json{{"taskId", taskId}})["result"];
    EXPECT_EQ(state["status"], "cancelled");
    EXPECT_FALSE(state.contains("result"));
    // The command ends (no shell, its own process group).
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone);
    // Cancelling an ended task is acknowledged and changes nothing.
    EXPECT_EQ(session.request(5, "tasks/cancel", Json{{"taskId", taskId}})["result"]["resultType"], "complete");
    EXPECT_EQ(session.request(6, "tasks/get", Json{{"taskId", taskId}})["result"]["status"], "cancelled");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantorel::mcp
