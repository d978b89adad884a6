#pragma once
// What the administration API controls besides the platform state: the log
// of platform requests and the fault rules. Both are in memory only (a
// restart starts them empty) and each has its own lock, so reading them
// never waits for the database.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/http_types.hpp"

namespace vantorel::sandbox {

struct RequestLogLimits {
  std::size_t maxEntries = 10000;         ///< the oldest entries are dropped beyond this many
  std::size_t maxBytes = 32 * 1024 * 1024;  ///< ... or beyond this many bytes held
  std::size_t bodyCut = 64 * 1024;        ///< bodies are kept up to this many bytes
};

/// The platform requests received, each with its headers (secrets masked),
/// time, and the answer's status and size. Bounded by entries and bytes;
/// read as a stream so that reading it never holds a second copy.
class RequestLog {
 public:
  explicit RequestLog(RequestLogLimits limits = {}) : limits_(limits) {}

  /// Appends a request (status 0 until answered); returns its sequence number.
  uint64_t record(const Request& request);
  void answered(uint64_t sequence, int status, std::size_t responseBytes);
  /// Drops every entry and hands the memory back to the system.
  void clear();

  /// Writes the entries whose path starts with a prefix as one JSON array,
  /// oldest first, a piece at a time. Entries dropped or cleared while it
  /// runs are skipped; entries added after it started are not written.
  class Reader {
   public:
    /// Appends the next piece to `out`; false once the array is complete.
    bool next(std::string& out);

   private:
    friend class RequestLog;
    Reader(const RequestLog& log, std::string prefix, uint64_t end) : log_(log), prefix_(std::move(prefix)), end_(end) {}
    const RequestLog& log_;
    std::string prefix_;
    uint64_t next_ = 0;
    uint64_t end_;
    bool opened_ = false;
    bool first_ = true;
  };
  Reader read(std::string pathPrefix) const;
  /// The whole array at once (small logs, tests).
  std::string text(std::string pathPrefix = {}) const;

  std::size_t bytes() const;

  /// Headers whose values are credentials (lower-case names).
  static bool secretHeader(std::string_view lowerName);
  /// Query parameters whose values are credentials. Not `signature`: a
  /// presigned address travels in a query as the data a request carries
  /// (a document to convert), and a test reads it back as sent.
  static bool secretParameter(std::string_view lowerName);

 private:
  struct Entry {
    uint64_t sequence = 0;
    int64_t timeMs = 0;
    std::string method, path, query, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 0;
    std::size_t responseBytes = 0;
    std::size_t weight = 0;  ///< bytes it holds, for the bound
  };
  static std::string entryJson(const Entry& entry);
  void dropOldest();

  RequestLogLimits limits_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  uint64_t next_ = 0;
};

struct FaultRule {
  std::string method;  ///< empty: any method
  std::string path;    ///< '*' matches one segment
  std::optional<int> status;
  std::string message;
  int64_t delayMs = 0;
  int64_t times = 1;

  nlohmann::json toJson() const;
};

class Faults {
 public:
  void add(FaultRule rule);
  /// The first rule that matches, with one use taken from it (used-up rules
  /// are removed).
  std::optional<FaultRule> take(const std::string& method, const std::string& path);
  nlohmann::json toJson() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
};

/// Whether `path` matches `pattern` segment by segment, '*' matching any
/// one segment.
bool pathMatches(std::string_view pattern, std::string_view path);

}  // namespace vantorel::sandbox
