#pragma once
// JSON-lines logger: one compact object per entry with `level`, `msg` and the
// entry's fields, all members in ascending byte order, no timestamp. Writes
// are serialised so entries from several threads never interleave.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantorel::log {

/// Where everything meant for standard error goes: the loggers and the
/// error line. Replaceable so a test can run the program in-process.
using Sink = std::function<void(std::string_view)>;
Sink& stderrWriter();
/// Writes to the process's stderr, retrying short writes.
void writeStderr(std::string_view bytes);

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

/// A field value. `Raw` is already-encoded JSON placed as is.
struct Raw {
  std::string json;
};
using Value = std::variant<std::string, int64_t, double, bool, Raw>;
using Field = std::pair<std::string, Value>;

class JsonLogger {
 public:
  /// Entries more verbose than `threshold` are dropped. Entries for
  /// STDERR_FILENO go through stderrWriter().
  JsonLogger(int fd, Level threshold) : fd_(fd), threshold_(threshold) {}

  bool enabled(Level level) const { return level <= threshold_.load(std::memory_order_relaxed); }
  void setLevel(Level threshold) { threshold_.store(threshold); }
  /// Masks secrets in text before it is written.
  using Redactor = std::string (*)(std::string_view);
  /// From now on every text field, and every raw JSON field, passes through
  /// `redactor` (null: none).
  void setRedactor(Redactor redactor) { redactor_.store(redactor); }
  void log(Level level, std::string_view message, std::vector<Field> fields = {});
  void error(std::string_view message, std::vector<Field> fields = {}) { log(Level::Error, message, std::move(fields)); }
  void warn(std::string_view message, std::vector<Field> fields = {}) { log(Level::Warn, message, std::move(fields)); }
  void info(std::string_view message, std::vector<Field> fields = {}) { log(Level::Info, message, std::move(fields)); }
  void debug(std::string_view message, std::vector<Field> fields = {}) { log(Level::Debug, message, std::move(fields)); }

  /// The line an entry produces (with trailing newline), for tests.
  static std::string format(Level level, std::string_view message, std::vector<Field> fields);

 private:
  int fd_;
  std::atomic<Level> threshold_;
  std::atomic<Redactor> redactor_{nullptr};
  std::mutex mutex_;
};

/// The program-wide API logger: stderr, level warn.
JsonLogger& api();

}  // namespace vantorel::log
