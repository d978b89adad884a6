#pragma once
// A thin SQLite layer: one connection, prepared statements, and the schema
// migrations. Callers serialise access (the sandbox holds one lock around
// every request and job step), so nothing here locks.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace vantorel::sandbox {

class Db;

/// One prepared statement. Bind values with 1-based indexes, then step.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, std::nullopt_t);
  /// true: a row is ready; false: done. Errors are kept in the Db.
  bool step();
  int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  bool isNull(int column) const;

 private:
  friend class Db;
  Stmt(Db& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  Db* db_;
  sqlite3_stmt* stmt_;
};

/// The connection. An SQLite error is recorded (first one wins) instead of
/// being returned from every call: the request that caused it is rolled
/// back and answered with 500, so handlers stay free of error plumbing.
class Db {
 public:
  /// Opens `path` (":memory:" for state that lives as long as the process),
  /// switches a file database to WAL and applies the migrations.
  static Result<std::unique_ptr<Db>> open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Stmt prepare(std::string_view sql);
  void exec(std::string_view sql);
  int64_t lastInsertId() const;
  int changes() const;

  void begin();
  void commit();
  void rollback();

  /// The first error since the last clearError(), if any.
  const std::optional<std::string>& error() const { return error_; }
  void clearError() { error_.reset(); }
  void noteError(std::string text);

 private:
  explicit Db(sqlite3* handle) : handle_(handle) {}
  friend class Stmt;
  sqlite3* handle_;
  std::optional<std::string> error_;
};

}  // namespace vantorel::sandbox
