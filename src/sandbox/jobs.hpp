#pragma once
// Asynchronous platform work (course reviews; later conversions, builds,
// resources, verdicts) as rows of the `jobs` table. How a job ends and when
// is fixed when it starts, from the policy of its kind that the
// administration API sets: outcome "success" or "failure" (with a reason)
// after `seconds`. State is derived when read, so no timer runs and a
// restart with the same data directory continues every job where the clock
// says it is.
//
// A kind may also do real work (JobWork) on the job thread; then the job is
// final only once both the policy's delay has passed and the work is done,
// and failed work fails the job with the work's own reason.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/store.hpp"
#include "support/error.hpp"

namespace vantorel::sandbox {

class Records;

struct JobPolicy {
  std::string outcome = "success";  ///< "success" or "failure"
  std::string reason;               ///< the failure reason
  double seconds = 0;               ///< delay from start to the end state
};

struct JobView {
  int64_t id = 0;
  std::string kind;
  int64_t subjectId = 0;
  std::string state;     ///< "running", "success" or "failure"
  double progress = 0;   ///< 0 to 1
  std::string reason;    ///< why it failed; empty otherwise
  std::string outcome;   ///< how it ends (or will): "success" or "failure"
  std::string plannedReason;  ///< the failure reason it ends with (or will)
  nlohmann::json input;  ///< what the job was started with
  nlohmann::json result;  ///< what its work produced (null without work)
  int64_t createdMs = 0;
  int64_t dueMs = 0;

  bool final() const { return state != "running"; }
  nlohmann::json toJson() const;
};

/// What real work gets: its input, a progress report (0..1), and a way to
/// write platform state (run under the state lock, in one transaction).
struct JobContext {
  int64_t id = 0;
  nlohmann::json input;
  std::function<void(double)> progress;
  std::function<void(const std::function<void(Records&)>&)> write;
};
/// Returns the job's result, or the reason it failed.
using JobWork = std::function<Result<nlohmann::json>(JobContext&)>;

class Jobs {
 public:
  /// `db` is the writer connection and `stateLock` its lock; the calls
  /// without a Db argument use the writer and are made with the lock held.
  Jobs(Db& db, std::mutex& stateLock);
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  /// Declares a kind (the administration API accepts only declared kinds).
  /// Call before start().
  void defineKind(const std::string& kind, JobWork work = {});
  bool knows(const std::string& kind) const { return kinds_.contains(kind); }
  std::vector<std::string> kinds() const;

  void setPolicy(const std::string& kind, JobPolicy policy);
  JobPolicy policy(const std::string& kind) const;
  std::map<std::string, JobPolicy> policies() const;
  void resetPolicies();

  /// Starts a job of a declared kind for `subjectId` under the current policy.
  int64_t create(Db& db, const std::string& kind, int64_t subjectId, const nlohmann::json& input = nullptr);
  std::optional<JobView> view(Db& db, int64_t id);
  std::vector<JobView> all(Db& db);
  void clear();

  /// Steers one running job: it ends after `seconds` (0: now) with
  /// `outcome` and `reason` when given, else with those it started with; a
  /// job's own work still has to end first. The steered view, or nullopt
  /// when there is no such job or it has already ended.
  std::optional<JobView> steer(int64_t id, std::optional<std::string> outcome, std::optional<std::string> reason,
                               double seconds);
  /// Called (writer connection, lock held) after a job of `kind` was
  /// steered, for kinds whose end is announced somewhere (a verdict's
  /// publication).
  void onSteer(const std::string& kind, std::function<void(const JobView&)> announce);

  /// Starts the threads that run JobWork (no-op when no kind has work):
  /// `workers` jobs' work runs at once, so short work does not wait behind
  /// a long one. Work interrupted by a stop is picked up again on the next
  /// start.
  void start(std::size_t workers = 1);
  void stop();
  /// Wakes the worker after a request that created jobs has committed.
  void notify();
  /// Waits (without the state lock held) until the work of job `id` has
  /// ended or `limit` has passed, so that short work can be done by the
  /// time the client first asks.
  void awaitWork(int64_t id, std::chrono::milliseconds limit);

 private:
  void workerLoop();
  bool runOne();

  Db& db_;
  std::mutex& stateLock_;
  std::map<std::string, JobWork> kinds_;
  std::map<std::string, std::function<void(const JobView&)>> announcers_;
  mutable std::mutex policyMutex_;
  std::map<std::string, JobPolicy> policies_;

  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool pending_ = false;
  uint64_t finished_ = 0;  ///< counts ended work, for awaitWork
  std::condition_variable workEnded_;
  std::vector<std::thread> workers_;
};

/// The jobs as a request sees them: the engine through the request's own
/// connection (a reader for reads, the writer for a request that writes).
class JobTable {
 public:
  JobTable(Jobs& engine, Db& db) : engine_(engine), db_(db) {}
  int64_t create(const std::string& kind, int64_t subjectId, const nlohmann::json& input = nullptr) {
    return engine_.create(db_, kind, subjectId, input);
  }
  std::optional<JobView> view(int64_t id) { return engine_.view(db_, id); }
  JobPolicy policy(const std::string& kind) const { return engine_.policy(kind); }

 private:
  Jobs& engine_;
  Db& db_;
};

int64_t nowMs();

}  // namespace vantorel::sandbox
