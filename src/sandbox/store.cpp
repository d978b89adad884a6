/*
 * Runs SQL through cached statements and shares connections between threads. Opening a database
 * migrates the writer connection first, then hands its handle and lock to a checkpointer; readers
 * are opened later, on demand, up to a fixed limit. A statement borrows from its connection and
 * returns to that connection's cache, and a lease does the same with the reader pool. Failures
 * collect in the connection, so callers look at error() after a group of calls. Statements must be
 * gone before their connection is returned or closed.
 */
#include "sandbox/store.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include "sandbox/checkpointer.hpp"
#include "sandbox/logger.hpp"
#include "sandbox/schema.hpp"

namespace vantorel::sandbox {

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), key_(std::move(other.key_)) {}

Stmt::~Stmt() {
  if (stmt_ != nullptr) db_->giveBack(std::move(key_), stmt_);
}

Stmt& Stmt::bind(int index, int64_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  if (stmt_ != nullptr) sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before step().
  if (stmt_ != nullptr) sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::bind(int index, std::nullopt_t) {
  if (stmt_ != nullptr) sqlite3_bind_null(stmt_, index);
  return *this;
}

bool Stmt::step() {
  // A statement that failed to compile acts like an empty result. Its error is already in the Db.
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) db_->noteFailure(rc, sqlite3_errmsg(db_->handle_));
  return false;
}

int64_t Stmt::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Stmt::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Stmt::text(int column) const {
  // The text is fetched before its size, because this call may convert the value to UTF-8 and so
  // change the byte count. SQL NULL reads as an empty string; isNull() tells the two apart.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (bytes == nullptr) return {};
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Stmt::view(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

bool Stmt::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

namespace {

Result<sqlite3*> connect(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection, so callers must keep two threads from
  // using it at once.
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle and is copied before the close. SQLite usually supplies a
    // handle even when opening fails, and it still has to be closed.
    std::string text = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return fail(fmt::format("cannot open database {}: {}", path, text));
  }
  // A locked database is retried for up to 5000 ms before a call fails as busy.
  sqlite3_busy_timeout(handle, 5000);
  return handle;
}

}  // namespace

Result<std::unique_ptr<Db>> Db::openReader(const std::string& path) {
  // Without the CREATE flag a missing file is an error instead of a new, empty database.
  auto handle = connect(path, SQLITE_OPEN_READWRITE);
  if (!handle) return std::unexpected(handle.error());
  std::unique_ptr<Db> db(new Db(*handle));
  // Writes now fail with SQLITE_READONLY, which noteFailure() turns into refusedWrite().
  db->exec("PRAGMA query_only=ON");
  // Each reader keeps a page cache of its own, enough for the hot pages of
  // the indexes and the recent documents, not the database.
  db->exec("PRAGMA cache_size=-4096");
  if (db->error()) return fail(fmt::format("cannot prepare reader of {}: {}", path, *db->error()));
  return db;
}

Result<std::unique_ptr<Db>> Db::open(const std::string& path, bool durable) {
  auto handle = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!handle) return std::unexpected(handle.error());
  std::unique_ptr<Db> db(new Db(*handle));
  if (path != ":memory:") {
    // WAL: a committed transaction is in the log before the answer leaves,
    // so a killed process loses nothing it acknowledged, and readers on
    // their own connections never wait for the writer. NORMAL sync keeps
    // that guarantee for process crashes (only power loss could drop the
    // last commits) without an fsync per request.
    db->exec("PRAGMA journal_mode=WAL");
    db->exec(durable ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=OFF");
  }
  db->exec("PRAGMA foreign_keys=ON");

  int64_t applied = 0;
  {
    // The inner scope resets this statement before the migrations start; left on its row it would
    // keep a read transaction open.
    auto version = db->prepare("PRAGMA user_version");
    if (version.step()) applied = version.integer(0);
  }
  const auto steps = migrations();
  if (applied > static_cast<int64_t>(steps.size())) {
    return fail(fmt::format("database {} was written by a newer sandbox (schema {} > {})", path, applied,
                            steps.size()));
  }
  // user_version counts the steps already applied. With 3 applied out of 5, indexes 3 and 4 run
  // and set it to 4 and then 5, so published steps must keep their order and new ones go at the
  // end.
  for (auto i = static_cast<std::size_t>(applied); i < steps.size(); ++i) {
    db->begin();
    db->exec(steps[i]);
    db->exec(fmt::format("PRAGMA user_version={}", i + 1));
    db->commit();
  }
  if (db->error()) return fail(fmt::format("cannot prepare database {}: {}", path, *db->error()));
  return db;
}

Db::~Db() {
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  for (auto& [key, stmt] : idle_) sqlite3_finalize(stmt);
  sqlite3_close(handle_);
}

Stmt Db::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = idle_.find(key); it != idle_.end()) {
    sqlite3_stmt* stmt = it->second;
    // A statement in use is not in the cache, so a nested prepare() of the same text compiles a
    // second one instead of disturbing the first.
    idle_.erase(it);
    return Stmt(*this, stmt, std::move(key));
  }
  sqlite3_stmt* stmt = nullptr;
  // Kept for reuse: compiling is most of the cost of a short query.
  if (sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    noteError(sqlite3_errmsg(handle_));
    stmt = nullptr;
  }
  return Stmt(*this, stmt, std::move(key));
}

void Db::giveBack(std::string key, sqlite3_stmt* stmt) {
  // Reset at once: a read statement left stepping would hold its snapshot.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // The key is already present when two statements of the same text were live together. The first
  // one returned is kept and the other is finalized.
  if (idle_.size() >= kCachedStatements || idle_.contains(key)) {
    sqlite3_finalize(stmt);
    return;
  }
  idle_.emplace(std::move(key), stmt);
}

void Db::run(std::string_view sql) {
  auto stmt = prepare(sql);
  stmt.step();
}

void Db::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
    noteFailure(rc, message != nullptr ? message : "sqlite error");
  }
  sqlite3_free(message);
}

int64_t Db::lastInsertId() const { return sqlite3_last_insert_rowid(handle_); }

int Db::changes() const { return sqlite3_changes(handle_); }

// IMMEDIATE takes the write lock here, so waiting for another writer happens at the start and not
// at the first write halfway through.
void Db::begin() { run("BEGIN IMMEDIATE"); }

// A plain BEGIN is deferred: the snapshot is fixed by the first read after it.
void Db::beginRead() { run("BEGIN"); }

void Db::commit() { run("COMMIT"); }

void Db::rollback() {
  // Autocommit is off only inside a transaction. SQLite ends some failed transactions itself, and
  // a ROLLBACK after that would be an error. The call bypasses exec(), so nothing is recorded
  // here.
  if (sqlite3_get_autocommit(handle_) == 0) {
    char* message = nullptr;
    sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, &message);
    sqlite3_free(message);
  }
}

void Db::noteError(std::string text) {
  // Later errors are often consequences of the first, so the first is kept.
  if (!error_) error_ = std::move(text);
}

void Db::noteFailure(int rc, std::string text) {
  // The low byte is the primary code; the extended code 264 (8 + 256) still counts as
  // SQLITE_READONLY, which is 8.
  if ((rc & 0xff) == SQLITE_READONLY) refusedWrite_ = true;
  noteError(std::move(text));
}

// ---- Database -------------------------------------------------------------

Result<std::unique_ptr<Database>> Database::open(const std::string& dataDir) {
  std::error_code ec;
  std::filesystem::path dir;
  std::filesystem::path temporary;
  if (dataDir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "vantorel-sandbox-state-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(fmt::format("cannot create {}", pattern));
    dir = temporary = pattern;
  } else {
    std::filesystem::create_directories(dataDir, ec);
    if (ec) return fail(fmt::format("cannot create data directory {}: {}", dataDir, ec.message()));
    dir = dataDir;
  }
  const std::string path = (dir / "sandbox.db").string();
  // A temporary database is opened as not durable, since it is deleted on close anyway.
  auto writer = Db::open(path, temporary.empty());
  if (!writer) {
    if (!temporary.empty()) std::filesystem::remove_all(temporary, ec);
    return std::unexpected(writer.error());
  }
  // Taken before the writer is moved into the Database, which then keeps the handle open.
  sqlite3* handle = (*writer)->handle_;
  std::unique_ptr<Database> database(new Database(path, std::move(temporary), std::move(*writer)));
  auto checkpointer = Checkpointer::start(path, handle, database->writeLock_);
  if (checkpointer) {
    database->checkpointer_ = std::move(*checkpointer);
  } else {
    // The writer goes on checkpointing in its commits, as SQLite does.
    logger().warn("checkpoints stay in the commits", {{"error", checkpointer.error().text}});
  }
  return database;
}

Database::Database(std::string path, std::filesystem::path temporaryDir, std::unique_ptr<Db> writer)
    : path_(std::move(path)), temporaryDir_(std::move(temporaryDir)), writer_(std::move(writer)) {}

Database::~Database() {
  // The order matters: the checkpointer was given the writer's handle and lock, so it goes before
  // the writer, and the files are removed once the connections are closed.
  checkpointer_.reset();
  idle_.clear();
  writer_.reset();
  if (!temporaryDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temporaryDir_, ignored);
  }
}

Database::Lease Database::reader() {
  std::unique_lock lock(poolMutex_);
  // opened_ counts idle, leased and currently opening readers. With 8 of them leased, a ninth
  // caller waits here.
  poolFreed_.wait(lock, [this] { return !idle_.empty() || opened_ < kMaxReaders; });
  if (!idle_.empty()) {
    auto db = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(db));
  }
  // The slot is claimed under the lock, and the slow open then runs without it, so others can
  // still take or return readers without exceeding the limit.
  ++opened_;
  lock.unlock();
  auto db = Db::openReader(path_);
  if (db) return Lease(*this, std::move(*db));
  lock.lock();
  // A failed open gives its slot back and wakes one waiter, which may try to open a reader itself.
  --opened_;
  poolFreed_.notify_one();
  return Lease(*this, nullptr);
}

void Database::giveBack(std::unique_ptr<Db> db) {
  {
    std::lock_guard lock(poolMutex_);
    idle_.push_back(std::move(db));
  }
  poolFreed_.notify_one();
}

Database::Lease::~Lease() {
  // Empty leases and moved-from ones have nothing to return.
  if (db_ == nullptr) return;
  // Ends a transaction left open, so the next user gets neither an old snapshot nor an earlier
  // error.
  db_->rollback();
  db_->clearError();
  owner_->giveBack(std::move(db_));
}

}  // namespace vantorel::sandbox
