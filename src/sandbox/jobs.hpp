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
  /// `stateLock` guards the database; every call except the worker's own
  /// steps is made with it held.
  Jobs(Db& db, Records& records, std::mutex& stateLock);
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
  int64_t create(const std::string& kind, int64_t subjectId, const nlohmann::json& input = nullptr);
  std::optional<JobView> view(int64_t id);
  std::vector<JobView> all();
  void clear();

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
  Records& records_;
  std::mutex& stateLock_;
  std::map<std::string, JobWork> kinds_;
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

int64_t nowMs();

}  // namespace vantorel::sandbox
