#pragma once
// The protocol side of the server: JSON-RPC 2.0 messages in both protocol
// generations (the one that opens with `initialize`, and the one where every
// request carries its protocol version and client capabilities in `_meta`).
// Tool calls run on threads of their own, so the reader keeps taking
// messages (cancellations above all) while commands run.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

  void handleRequest(const Json& id, const std::string& method, const Json& params);
  void handleNotification(const std::string& method, const Json& params);
  void listTools(const Json& id, const Json& params, bool modern);
  void callTool(const Json& id, const Json& params, bool modern);
  void runCall(std::shared_ptr<Call> call);
  void reapFinished();

  void sendResult(const Json& id, Json result, bool modern);
  void sendError(const Json& id, int code, const std::string& message, Json data = Json());
  void send(const Json& message);

  ServerOptions options_;
  std::vector<Tool> tools_;  // the offered ones, in order
  Writer write_;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Call>> running_;  // by the id's JSON text
  std::vector<std::shared_ptr<Call>> finished_;
};

}  // namespace vantorel::mcp
