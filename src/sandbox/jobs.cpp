/*
 * Runs jobs that are rows in a database table, with an outcome planned at creation and, for some
 * kinds, real work done by a pool of threads. create() stores the row, notify() wakes the workers,
 * runOne() claims and executes one row, and readView() derives the visible state from the clock
 * and the work column. stateLock_ guards the workers' database use, wakeMutex_ the flags and the
 * finished_ counter. Where both are held, stateLock_ is taken first.
 */
#include "sandbox/jobs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "sandbox/records.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json JobView::toJson() const {
  return nlohmann::json{{"id", id},          {"kind", kind},          {"subject_id", subjectId},
                        {"state", state},    {"outcome", outcome},    {"progress", progress},  {"reason", reason},
                        {"input", input},    {"result", result},      {"created_ms", createdMs},
                        {"due_ms", dueMs}};
}

Jobs::Jobs(Db& db, std::mutex& stateLock) : db_(db), stateLock_(stateLock) {}

Jobs::~Jobs() { stop(); }

// kinds_ has no lock of its own and the workers read it, so kinds have to be defined before
// start().
void Jobs::defineKind(const std::string& kind, JobWork work) { kinds_[kind] = std::move(work); }

std::vector<std::string> Jobs::kinds() const {
  std::vector<std::string> out;
  for (const auto& [kind, work] : kinds_) out.push_back(kind);
  return out;
}

void Jobs::setPolicy(const std::string& kind, JobPolicy policy) {
  std::lock_guard lock(policyMutex_);
  policies_[kind] = std::move(policy);
}

JobPolicy Jobs::policy(const std::string& kind) const {
  std::lock_guard lock(policyMutex_);
  auto it = policies_.find(kind);
  return it == policies_.end() ? JobPolicy{} : it->second;
}

// Lists the defined kinds, with a default policy where none was set; a policy set for an undefined
// kind is left out.
std::map<std::string, JobPolicy> Jobs::policies() const {
  std::lock_guard lock(policyMutex_);
  std::map<std::string, JobPolicy> out;
  for (const auto& [kind, work] : kinds_) {
    auto it = policies_.find(kind);
    out[kind] = it == policies_.end() ? JobPolicy{} : it->second;
  }
  return out;
}

void Jobs::resetPolicies() {
  std::lock_guard lock(policyMutex_);
  policies_.clear();
}

int64_t Jobs::create(Db& db, const std::string& kind, int64_t subjectId, const nlohmann::json& input) {
  // The policy is copied into the row, so a later setPolicy() or resetPolicies() does not change
  // jobs that already exist.
  const JobPolicy rule = policy(kind);
  const int64_t created = nowMs();
  // 1.5 seconds become 1500 ms, and a negative delay counts as zero.
  const auto delay = static_cast<int64_t>(std::llround(std::max(0.0, rule.seconds) * 1000.0));
  auto it = kinds_.find(kind);
  // A kind that is unknown or defined with an empty function gets work "none" and finishes by time
  // alone.
  const bool hasWork = it != kinds_.end() && static_cast<bool>(it->second);
  auto stmt = db.prepare(
      "INSERT INTO jobs(kind, subject_id, input, outcome, reason, created_ms, due_ms, work) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  stmt.bind(1, kind)
      .bind(2, subjectId)
      .bind(3, json::marshal(input))
      .bind(4, rule.outcome)
      .bind(5, rule.reason)
      .bind(6, created)
      .bind(7, created + delay)
      .bind(8, std::string_view(hasWork ? "pending" : "none"));
  stmt.step();
  if (hasWork) {
    std::lock_guard lock(wakeMutex_);
    // Sets the flag without waking anyone; notify() does that, and returns early when the flag is
    // not set.
    pending_ = true;
  }
  return db.lastInsertId();
}

namespace {

// Whole statements as literals: building them at run time trips a false
// -Warray-bounds in GCC 12's inlined string concatenation.
constexpr std::string_view kSelectOne =
    "SELECT id, kind, subject_id, input, outcome, reason, created_ms, due_ms, work, progress, result, work_error "
    "FROM jobs WHERE id = ?1";
constexpr std::string_view kSelectAll =
    "SELECT id, kind, subject_id, input, outcome, reason, created_ms, due_ms, work, progress, result, work_error "
    "FROM jobs ORDER BY id";

// Nothing writes the state back to the table: it is worked out anew on each read from the due
// time, the planned outcome and the work column.
JobView readView(const Stmt& row, int64_t now) {
  JobView view;
  view.id = row.integer(0);
  view.kind = row.text(1);
  view.subjectId = row.integer(2);
  auto input = json::parse(row.text(3));
  view.input = input ? std::move(*input) : nlohmann::json();
  const std::string outcome = row.text(4);
  const std::string reason = row.text(5);
  view.outcome = outcome == "failure" ? "failure" : "success";
  view.plannedReason = reason;
  view.createdMs = row.integer(6);
  view.dueMs = row.integer(7);
  const std::string work = row.text(8);
  const double workProgress = row.real(9);
  auto result = json::parse(row.text(10));
  view.result = result ? std::move(*result) : nlohmann::json();
  const std::string workError = row.text(11);

  const bool workOpen = work == "pending" || work == "running";
  // Failed work overrides the plan at once, even before the due time and when success was planned.
  if (work == "failed") {
    view.state = view.outcome = "failure";
    view.reason = workError;
    view.progress = 1;
    return view;
  }
  // The job runs until its due time has passed and its work has ended, whichever comes later.
  if (now < view.dueMs || workOpen) {
    view.state = "running";
    const double span = static_cast<double>(view.dueMs - view.createdMs);
    const double timeShare = span <= 0 ? 1.0 : static_cast<double>(now - view.createdMs) / span;
    // With work, the slower of the two shares is shown. Created at 1000, due at 5000 and read at
    // 2000, the time share is 0.25; work at 0.1 shows 0.1, work at 0.6 shows 0.25.
    const double share = work == "none" ? timeShare : std::min(workProgress, timeShare);
    // The cap of 0.99 keeps a running job from looking complete, for instance when its time is up
    // but its work is not. The lower bound covers a system clock that was set back.
    view.progress = std::clamp(share, 0.0, 0.99);
    return view;
  }
  // A planned failure applies even when the work itself succeeded.
  view.state = outcome == "failure" ? "failure" : "success";
  if (view.state == "failure") view.reason = reason;
  view.progress = 1;
  return view;
}

}  // namespace

std::optional<JobView> Jobs::view(Db& db, int64_t id) {
  auto stmt = db.prepare(kSelectOne);
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return readView(stmt, nowMs());
}

std::vector<JobView> Jobs::all(Db& db) {
  auto stmt = db.prepare(kSelectAll);
  std::vector<JobView> out;
  // One timestamp for the whole list, so its jobs are judged at the same moment.
  const int64_t now = nowMs();
  while (stmt.step()) out.push_back(readView(stmt, now));
  return out;
}

void Jobs::clear() { db_.exec("DELETE FROM jobs"); }

// Changes the plan of a job that is not final yet and returns its new view, or nullopt for an
// unknown or final job. It takes no lock itself, while the workers use db_ under stateLock_, so
// the caller has to hold that lock.
std::optional<JobView> Jobs::steer(int64_t id, std::optional<std::string> outcome, std::optional<std::string> reason,
                                   double seconds) {
  auto job = view(db_, id);
  if (!job || job->final()) return std::nullopt;
  const auto delay = static_cast<int64_t>(std::llround(std::max(0.0, seconds) * 1000.0));
  auto stmt = db_.prepare(
      "UPDATE jobs SET outcome = COALESCE(?1, outcome), reason = COALESCE(?2, reason), due_ms = ?3 WHERE id = ?4");
  if (outcome) {
    stmt.bind(1, std::string_view(*outcome));
  } else {
    // A null parameter makes COALESCE keep the stored value.
    stmt.bind(1, std::nullopt);
  }
  if (reason) {
    stmt.bind(2, std::string_view(*reason));
  } else {
    stmt.bind(2, std::nullopt);
  }
  // The new due time counts from now, not from creation. Zero seconds ends a job without work at
  // once, but one with open work still runs until the work ends.
  stmt.bind(3, nowMs() + delay).bind(4, id);
  stmt.step();
  // Read again so that the announcer and the caller see the updated row.
  auto steered = view(db_, id);
  if (!steered) return std::nullopt;
  if (auto it = announcers_.find(steered->kind); it != announcers_.end()) it->second(*steered);
  return steered;
}

void Jobs::onSteer(const std::string& kind, std::function<void(const JobView&)> announce) {
  announcers_[kind] = std::move(announce);
}

void Jobs::start(std::size_t workers) {
  const bool anyWork = std::any_of(kinds_.begin(), kinds_.end(), [](const auto& k) { return bool(k.second); });
  // No threads are started when no kind has work, and a second call while workers exist does
  // nothing.
  if (!anyWork || !workers_.empty()) return;
  {
    std::lock_guard lock(stateLock_);
    // Rows still marked running were cut off when an earlier run ended. They are executed again
    // from the beginning, so work has to tolerate a repeat.
    db_.exec("UPDATE jobs SET work = 'pending' WHERE work = 'running'");
  }
  {
    std::lock_guard lock(wakeMutex_);
    stopping_ = false;
    // Makes the first worker look at the table for rows already waiting there.
    pending_ = true;
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i) workers_.emplace_back([this] { workerLoop(); });
}

// Waits for work in progress instead of interrupting it. That work needs stateLock_ to finish, so
// calling this with the lock held would deadlock in join().
void Jobs::stop() {
  {
    std::lock_guard lock(wakeMutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  workEnded_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

// Only work created since the workers last looked wakes them: a wake-up
// costs each worker a turn on the state lock, which every write waits for.
void Jobs::notify() {
  {
    std::lock_guard lock(wakeMutex_);
    if (!pending_) return;
  }
  wake_.notify_all();
}

// Returns when the job's work is no longer open, the row is missing, the limit has passed or the
// workers are stopping; the caller is not told which.
void Jobs::awaitWork(int64_t id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(wakeMutex_);
      // The counter is read before the row. If the work ends between the two steps, finished_
      // already differs from seen and the wait below returns at once instead of missing the
      // signal.
      seen = finished_;
    }
    {
      std::lock_guard lock(stateLock_);
      auto stmt = db_.prepare("SELECT work FROM jobs WHERE id = ?1");
      stmt.bind(1, id);
      const bool open = stmt.step() && (stmt.text(0) == "pending" || stmt.text(0) == "running");
      db_.clearError();
      if (!open) return;
    }
    std::unique_lock lock(wakeMutex_);
    // The end of any job wakes this, so the loop goes back and checks its own row; the deadline is
    // fixed and does not restart.
    if (!workEnded_.wait_until(lock, deadline, [&] { return finished_ != seen || stopping_; })) return;
    if (stopping_) return;
  }
}

void Jobs::workerLoop() {
  for (;;) {
    {
      std::unique_lock lock(wakeMutex_);
      wake_.wait(lock, [this] { return stopping_ || pending_; });
      if (stopping_) return;
      // Cleared before the table is searched, so a job created during the search sets it again and
      // is not lost.
      pending_ = false;
    }
    while (runOne()) {
      std::lock_guard lock(wakeMutex_);
      if (stopping_) return;
    }
  }
}

bool Jobs::runOne() {
  int64_t id = 0;
  std::string kind;
  nlohmann::json input;
  {
    // Picking and marking happen under one lock, so two workers cannot claim the same row. The
    // lowest id goes first.
    std::lock_guard lock(stateLock_);
    auto pick = db_.prepare("SELECT id, kind, input FROM jobs WHERE work = 'pending' ORDER BY id LIMIT 1");
    if (!pick.step()) return false;
    id = pick.integer(0);
    kind = pick.text(1);
    auto parsed = json::parse(pick.text(2));
    input = parsed ? std::move(*parsed) : nlohmann::json();
    auto mark = db_.prepare("UPDATE jobs SET work = 'running' WHERE id = ?1");
    mark.bind(1, id);
    mark.step();
    db_.clearError();
  }
  // Another job may be pending too: an idle worker takes it meanwhile.
  {
    std::lock_guard lock(wakeMutex_);
    pending_ = true;
  }
  // Each claimed job wakes one more worker, so the pool grows one by one until a worker finds
  // nothing pending.
  wake_.notify_one();
  auto it = kinds_.find(kind);
  JobContext context;
  context.id = id;
  context.input = std::move(input);
  // Takes stateLock_, which is not recursive, so work must not report progress from inside a
  // change passed to write().
  context.progress = [this, id](double share) {
    std::lock_guard lock(stateLock_);
    auto stmt = db_.prepare("UPDATE jobs SET progress = ?1 WHERE id = ?2");
    stmt.bind(1, std::clamp(share, 0.0, 1.0)).bind(2, id);
    stmt.step();
    db_.clearError();
  };
  // Runs the change as one transaction under stateLock_: a database error rolls all of it back.
  context.write = [this](const std::function<void(Records&)>& change) {
    std::lock_guard lock(stateLock_);
    db_.begin();
    Records records(db_);
    change(records);
    if (db_.error()) {
      db_.rollback();
    } else {
      db_.commit();
    }
    db_.clearError();
  };
  // The work runs without stateLock_, so slow jobs do not block other users of the database. A
  // stored job whose kind has no work counts as done with a null result.
  Result<nlohmann::json> outcome =
      it == kinds_.end() || !it->second ? Result<nlohmann::json>(nullptr) : it->second(context);
  std::lock_guard lock(stateLock_);
  auto done = db_.prepare("UPDATE jobs SET work = ?1, progress = 1, result = ?2, work_error = ?3 WHERE id = ?4");
  done.bind(1, std::string_view(outcome ? "done" : "failed"))
      .bind(2, outcome ? json::marshal(*outcome) : std::string("null"))
      .bind(3, outcome ? std::string() : outcome.error().text)
      .bind(4, id);
  done.step();
  db_.clearError();
  {
    std::lock_guard wakeLock(wakeMutex_);
    // Raised after the row is closed and while stateLock_ is still held, so an awaitWork() that
    // sees the new count also finds the row closed.
    ++finished_;
  }
  workEnded_.notify_all();
  return true;
}

}  // namespace vantorel::sandbox
