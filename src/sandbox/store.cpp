#include "sandbox/store.hpp"

#include <fmt/format.h>

#include "sandbox/schema.hpp"

namespace vantorel::sandbox {

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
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
  if (stmt_ != nullptr) sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::bind(int index, std::nullopt_t) {
  if (stmt_ != nullptr) sqlite3_bind_null(stmt_, index);
  return *this;
}

bool Stmt::step() {
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) db_->noteError(sqlite3_errmsg(db_->handle_));
  return false;
}

int64_t Stmt::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Stmt::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Stmt::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (bytes == nullptr) return {};
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Stmt::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::unique_ptr<Db>> Db::open(const std::string& path) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return fail(fmt::format("cannot open database {}: {}", path, text));
  }
  std::unique_ptr<Db> db(new Db(handle));
  sqlite3_busy_timeout(handle, 5000);
  if (path != ":memory:") {
    // WAL: a committed transaction is in the log before the answer leaves,
    // so a killed process loses nothing it acknowledged. NORMAL sync keeps
    // that guarantee for process crashes (only power loss could drop the
    // last commits) without an fsync per request.
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA synchronous=NORMAL");
  }
  db->exec("PRAGMA foreign_keys=ON");

  int64_t applied = 0;
  {
    auto version = db->prepare("PRAGMA user_version");
    if (version.step()) applied = version.integer(0);
  }
  const auto steps = migrations();
  if (applied > static_cast<int64_t>(steps.size())) {
    return fail(fmt::format("database {} was written by a newer sandbox (schema {} > {})", path, applied,
                            steps.size()));
  }
  for (auto i = static_cast<std::size_t>(applied); i < steps.size(); ++i) {
    db->begin();
    db->exec(steps[i]);
    db->exec(fmt::format("PRAGMA user_version={}", i + 1));
    db->commit();
  }
  if (db->error()) return fail(fmt::format("cannot prepare database {}: {}", path, *db->error()));
  return db;
}

Db::~Db() { sqlite3_close(handle_); }

Stmt Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    noteError(sqlite3_errmsg(handle_));
    stmt = nullptr;
  }
  return Stmt(*this, stmt);
}

void Db::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    noteError(message != nullptr ? message : "sqlite error");
  }
  sqlite3_free(message);
}

int64_t Db::lastInsertId() const { return sqlite3_last_insert_rowid(handle_); }

int Db::changes() const { return sqlite3_changes(handle_); }

void Db::begin() { exec("BEGIN IMMEDIATE"); }

void Db::commit() { exec("COMMIT"); }

void Db::rollback() {
  if (sqlite3_get_autocommit(handle_) == 0) {
    char* message = nullptr;
    sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, &message);
    sqlite3_free(message);
  }
}

void Db::noteError(std::string text) {
  if (!error_) error_ = std::move(text);
}

}  // namespace vantorel::sandbox
