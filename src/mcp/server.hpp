#pragma once
// The protocol side of the server: JSON-RPC 2.0 messages in both protocol
// generations (the one that opens with `initialize`, and the one where every
// request carries its protocol version and client capabilities in `_meta`).
// Tool calls run on threads of their own, so the reader keeps taking
// messages (cancellations above all) while commands run; calls beyond the
// number run at once wait in a bounded queue. The long tools can also run
// as tasks the client polls: asked for with the `task` parameter in the
// handshake revisions, offered by the server to clients that declare the
// tasks extension in the newer one; both kinds live in one table.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/child.hpp"
#include "mcp/tools.hpp"

namespace vantorel::mcp {

struct ServerOptions {
  std::string cliPath;             ///< the vantorel-cli program the calls run
  bool readOnly = false;           ///< offer only the read-only tools
  std::size_t pageSize = 100;      ///< tools per tools/list page
  std::size_t maxRunning = 16;     ///< calls running at once
  std::size_t maxQueued = 64;      ///< calls waiting for one of those places
  std::vector<std::string> allowDirs;  ///< canonical directories local files may come from
  /// A call with a progress token hears from the server at least this often.
  std::chrono::milliseconds progressInterval{std::chrono::seconds(4)};
  /// How long a call that names a local file waits for the client's roots.
  std::chrono::milliseconds rootsWait{std::chrono::seconds(10)};
  /// How long an ended task (and its result) stays for the client to fetch.
  std::chrono::milliseconds taskRetention{std::chrono::hours(1)};
  /// The polling interval a task suggests to its client.
  std::chrono::milliseconds taskPollInterval{std::chrono::seconds(1)};
  ChildLimits limits;
};

/// Protocol revisions, newest first.
inline constexpr const char* kModernVersion = "2026-07-28";
const std::vector<std::string>& handshakeVersions();

class Server {
 public:
  /// `write` sends one message (without its line break); it is called from
  /// several threads, one message at a time.
  using Writer = std::function<void(const std::string&)>;

  Server(ServerOptions options, std::vector<Tool> tools, Writer write);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Handles one line read from the client.
  void handleLine(std::string_view line);
  /// Sends the answer for a line too long to read.
  void rejectOversizedLine();
  /// Ends every running call without answering it and waits for them.
  void shutdown();

 private:
  struct Call;
  struct Task;

  void handleRequest(const Json& id, const std::string& method, const Json& params);
  void handleNotification(const std::string& method, const Json& params);
  void handleResponse(const Json& message);
  void listTools(const Json& id, const Json& params, bool modern);
  void callTool(const Json& id, const Json& params, bool modern);
  void runCall(std::shared_ptr<Call> call);
  bool waitForPlace(Call& call);
  std::vector<std::string> allowedDirs(const Call& call);
  void askForRoots();
  void reapFinished();

  void handleTaskRequest(const Json& id, const std::string& method, const Json& params, bool modern);
  void finishTask(const Call& call, std::optional<Json> result);
  void noteTaskProgress(const Call& call, const std::string& event);
  // With mutex_ held:
  void endTask(Task& task, const std::string& status, Json result);
  void forgetEndedTasks();

  void sendResult(const Json& id, Json result, bool modern);
  Json fitted(const Call& call, Json result);
  void sendError(const Json& id, int code, const std::string& message, Json data = Json());
  void send(const Json& message);

  ServerOptions options_;
  std::vector<Tool> tools_;  // the offered ones, in order
  Writer write_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a place freed, a call cancelled, roots arrived
  std::map<std::string, std::shared_ptr<Call>> running_;  // every accepted call, by the id's JSON text
  std::size_t active_ = 0;                                // of those, the ones running a command
  std::vector<std::shared_ptr<Call>> finished_;
  bool stopping_ = false;

  // Roots of a client that opened with `initialize` and offers them.
  bool clientHasRoots_ = false;
  std::optional<std::string> rootsRequest_;  // id of the roots/list request awaiting its answer
  std::vector<std::string> rootDirs_;
  int64_t nextRequestId_ = 1;

  // Calls running as tasks, in either revision, by task id (unguessable);
  // ended ones are kept for taskRetention, and at most a bounded number.
  std::map<std::string, std::shared_ptr<Task>> tasks_;
};

}  // namespace vantorel::mcp
