#pragma once
// A thin SQLite layer: connections, prepared statements, the schema
// migrations, and the set of connections the sandbox runs on (one writer,
// readers beside it). A Db is used by one thread at a time; Database hands
// them out.
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace vantorel::sandbox {

class Db;
class Checkpointer;

/// One prepared statement. Bind values with 1-based indexes, then step.
/// When it goes out of scope it is reset and handed back to its
/// connection, which keeps it for the next prepare() of the same text.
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
  /// The column's text, valid until the next step().
  std::string_view view(int column) const;
  bool isNull(int column) const;

 private:
  friend class Db;
  Stmt(Db& db, sqlite3_stmt* stmt, std::string key) : db_(&db), stmt_(stmt), key_(std::move(key)) {}
  Db* db_;
  sqlite3_stmt* stmt_;
  std::string key_;  ///< the SQL text it was prepared from
};

/// The connection. An SQLite error is recorded (first one wins) instead of
/// being returned from every call: the request that caused it is rolled
/// back and answered with 500, so handlers stay free of error plumbing.
class Db {
 public:
  /// Opens `path` (":memory:" for state that lives as long as the process),
  /// switches a file database to WAL and applies the migrations.
  /// `durable` false: commits need not survive a crash of the machine.
  static Result<std::unique_ptr<Db>> open(const std::string& path, bool durable = true);
  /// A second connection to a database open() prepared: it may only read
  /// (a write fails and sets refusedWrite()).
  static Result<std::unique_ptr<Db>> openReader(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  /// A statement for `sql`, compiled once per connection: statements are
  /// kept (up to kCachedStatements) and reused by later calls.
  Stmt prepare(std::string_view sql);
  /// Runs one or more statements without keeping them (schema, rare work).
  void exec(std::string_view sql);
  int64_t lastInsertId() const;
  int changes() const;

  /// A write transaction (takes the database's write lock at once).
  void begin();
  /// A read transaction: one snapshot of the state until commit().
  void beginRead();
  void commit();
  void rollback();

  /// Whether a statement tried to write through a reader connection since
  /// the last clearError(): the request must run again on the writer.
  bool refusedWrite() const { return refusedWrite_; }

  /// The first error since the last clearError(), if any.
  const std::optional<std::string>& error() const { return error_; }
  void clearError() {
    error_.reset();
    refusedWrite_ = false;
  }
  void noteError(std::string text);

 private:
  explicit Db(sqlite3* handle) : handle_(handle) {}
  friend class Stmt;
  friend class Database;
  void noteFailure(int rc, std::string text);
  /// Takes back a statement that is done with (reset, bindings cleared).
  void giveBack(std::string key, sqlite3_stmt* stmt);
  /// Runs one statement through the cache; for the transaction commands.
  void run(std::string_view sql);

  /// Statements kept per connection; the sandbox's queries are a few dozen
  /// texts, those of filtered lists a few more.
  static constexpr std::size_t kCachedStatements = 128;

  sqlite3* handle_;
  std::unordered_map<std::string, sqlite3_stmt*> idle_;
  std::optional<std::string> error_;
  bool refusedWrite_ = false;
};

/// The state's connections. Writes go through the one writer connection
/// under writeLock(); reads lease a reader connection of their own, so
/// they run beside each other and beside a write (WAL: a reader sees the
/// last commit before its transaction began). The log is copied back into
/// the database file by a thread of its own (Checkpointer), not by the
/// commit that fills it. Without a data directory the
/// database lives in a private temporary directory removed on close.
class Database {
 public:
  static Result<std::unique_ptr<Database>> open(const std::string& dataDir);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Db& writer() { return *writer_; }
  std::mutex& writeLock() { return writeLock_; }

  /// A reader connection for as long as the lease lives.
  class Lease {
   public:
    Lease(Database& owner, std::unique_ptr<Db> db) : owner_(&owner), db_(std::move(db)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Db& db() { return *db_; }
    explicit operator bool() const { return db_ != nullptr; }

   private:
    Database* owner_;
    std::unique_ptr<Db> db_;
  };
  /// Waits while every reader is busy; an empty lease when no reader
  /// connection could be opened (the caller reads on the writer instead).
  Lease reader();

  /// Readers kept open at most; more concurrent reads wait for one.
  static constexpr std::size_t kMaxReaders = 8;

 private:
  Database(std::string path, std::filesystem::path temporaryDir, std::unique_ptr<Db> writer);
  void giveBack(std::unique_ptr<Db> db);

  std::string path_;
  std::filesystem::path temporaryDir_;
  std::unique_ptr<Db> writer_;
  /// Checkpoints off the request path (null: the writer's own, in its commits).
  std::unique_ptr<Checkpointer> checkpointer_;
  std::mutex writeLock_;
  std::mutex poolMutex_;
  std::condition_variable poolFreed_;
  std::vector<std::unique_ptr<Db>> idle_;
  std::size_t opened_ = 0;
};

}  // namespace vantorel::sandbox
