#pragma once
// The sandbox application: platform routes, administration API, state and
// jobs behind one entry point that the HTTP server calls per request.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sandbox/admin_state.hpp"
#include "sandbox/http_types.hpp"
#include "sandbox/jobs.hpp"
#include "sandbox/messaging.hpp"
#include "sandbox/object_store.hpp"
#include "sandbox/records.hpp"
#include "sandbox/router.hpp"
#include "sandbox/signing.hpp"
#include "sandbox/store.hpp"
#include "support/error.hpp"

namespace vantorel::sandbox {

struct Settings {
  std::string token;
  std::string tenant;
  std::string dataDir;  ///< empty: state lives in memory
  int64_t presignSeconds = 3600;  ///< lifetime of presigned object URLs
  std::chrono::milliseconds wsIdleTimeout{30000};  ///< silent messaging clients are dropped after this
  std::chrono::milliseconds wsConnectTimeout{25000};  ///< messaging clients that never connect are dropped after this
  std::string adminToken;  ///< empty: the administration API needs no token
  RequestLogLimits requestLog;
  std::size_t jobWorkers = 2;  ///< jobs whose work (conversions, builds) runs at once
};

/// One request in flight, as the server hands it to the application.
class Exchange {
 public:
  virtual ~Exchange() = default;
  /// Sends the answer; call exactly once.
  virtual void respond(Response response) = 0;
  /// Runs `then` after `delay` without holding up other connections.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> then) = 0;
};

class App {
 public:
  static Result<std::unique_ptr<App>> create(Settings settings);
  ~App();

  void handle(Request request, std::shared_ptr<Exchange> exchange);
  /// Answers a request the transport refused (too large, malformed) the way
  /// the platform refuses: status and an envelope carrying `message`.
  static Response refusal(int status, const std::string& message);

  /// Starts and stops the job worker and the messaging scheduler.
  void start();
  void stop();

  ObjectStore& objects() { return *objects_; }

  /// What a fault rule makes of an object-store request: a wait before it
  /// is served, or an answer in the store's own (XML) format instead of it.
  struct ObjectFault {
    std::chrono::milliseconds delay{0};
    std::optional<Response> answer;
    /// Applied to the store's own answer when there is no `answer`.
    std::function<Response(Response)> spoil;
  };
  /// The fault rule an object-store request meets, if any (one use taken).
  std::optional<ObjectFault> objectFault(const std::string& method, const std::string& path);
  /// The messaging service, which takes over WebSocket upgrades.
  Broker& broker() { return broker_; }

 private:
  App(Settings settings, std::unique_ptr<Database> database, std::unique_ptr<ObjectStore> objects);
  Response platform(const Request& request);
  /// The answer a fault rule gives instead of (or made from) the real one,
  /// in the format of the service the path belongs to.
  Response faulted(const FaultRule& rule, const Request& request);
  /// Runs a matched route in one transaction on `db`. Nullopt when the
  /// handler tried to write on a reader connection (run it on the writer).
  std::optional<Out<Answer>> runRoute(Db& db, const Request& request, const Router::Match& match,
                                              const Params& query, int64_t& awaitJob);
  Response admin(const Request& request);
  Response adminFaults(const Request& request);
  Response requestLog(const Request& request);
  Response adminJobs(const Request& request);
  Response adminJob(const Request& request, std::string_view id);
  void resetState();
  void seed(Db& db);

  Settings settings_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<ObjectStore> objects_;
  Jobs jobs_;
  Router router_;
  Signer signer_;
  Broker broker_;
  RequestLog requests_;
  Faults faults_;
};

/// {"data": data, "message": "success", "status": 0}
std::string envelope(const Answer& data);

}  // namespace vantorel::sandbox
