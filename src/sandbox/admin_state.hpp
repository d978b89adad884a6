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
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/http_types.hpp"

namespace vantorel::sandbox {

class RequestLog {
 public:
  /// Bodies are kept up to this many bytes.
  static constexpr std::size_t kBodyCut = 64 * 1024;
  /// The oldest entries are dropped beyond this many.
  static constexpr std::size_t kMaxEntries = 10000;

  /// Appends a request (status 0 until answered); returns its sequence number.
  uint64_t record(const Request& request);
  void answered(uint64_t sequence, int status);
  /// The entries, oldest first, as {"method","path","query","body","status"}.
  nlohmann::json toJson() const;
  void clear();

 private:
  struct Entry {
    uint64_t sequence;
    std::string method, path, query, body;
    int status = 0;
  };
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  uint64_t next_ = 0;
};

struct FaultRule {
  std::string method;  ///< empty: any method
  std::string path;    ///< '*' matches one segment
  std::optional<int> status;
  std::string message;
  int64_t delayMs = 0;
  int64_t times = 1;
  /// How the answer goes wrong beyond its status: "" (it does not),
  /// "malformed_body", "reset_after_header" or "reset_mid_body".
  std::string fault;

  nlohmann::json toJson() const;
};

/// The fault kinds a rule may name (besides none).
inline constexpr std::string_view kFaultKinds[] = {"malformed_body", "reset_after_header", "reset_mid_body"};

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
