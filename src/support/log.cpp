/*
 * Turns log entries into single lines of JSON and writes them to a file descriptor or, for
 * standard error, to a replaceable sink. An entry that passes the threshold has its string and raw
 * values masked by the redactor, if one is set, before its members are sorted and joined. The
 * finished line is then written under the logger's mutex. The default sink wraps the write so that
 * a progress line and log output can share the terminal.
 */
#include "support/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/progress.hpp"

namespace vantorel::log {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "unknown";
}

void appendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::appendQuoted(out, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out += gofmt::formatJSONFloat(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          json::appendCompact(out, v.json);
        }
      },
      value);
}

}  // namespace

std::string JsonLogger::format(Level level, std::string_view message, std::vector<Field> fields) {
  // Both are added after the caller's fields, so a caller's own `level` or `msg` loses to them.
  fields.emplace_back("level", std::string(levelName(level)));
  fields.emplace_back("msg", std::string(message));
  // Later fields of the same name win, as in a map.
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.first < b.first; });
  std::string line = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Equal names are neighbours after the sort, and only the last of a run is kept: `b=1, a=2,
    // b=3` sorts to `a=2, b=1, b=3` and leaves `"a":2,"b":3`. This relies on the sort being
    // stable.
    if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
    // The length is tested rather than `i`, because the first field may have been skipped as a
    // duplicate.
    if (line.size() > 1) line += ',';
    json::appendQuoted(line, fields[i].first);
    line += ':';
    appendValue(line, fields[i].second);
  }
  line += "}\n";
  return line;
}

namespace {

void writeFd(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped, never fatal
    }
    // `write` may accept only part of the buffer, so the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeStderr(std::string_view bytes) {
  // A progress line on the terminal is erased first and drawn again after.
  progress::writeAround(bytes, [](std::string_view b) { writeFd(STDERR_FILENO, b); });
}

Sink& stderrWriter() {
  static Sink sink = writeStderr;
  return sink;
}

void JsonLogger::log(Level level, std::string_view message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  // The pointer is loaded once, so a concurrent `setRedactor` cannot split one entry between two
  // redactors.
  if (Redactor redactor = redactor_.load()) {
    for (auto& field : fields) {
      if (auto* text = std::get_if<std::string>(&field.second)) {
        *text = redactor(*text);
      } else if (auto* raw = std::get_if<Raw>(&field.second)) {
        std::string masked = redactor(raw->json);
        // Masking keeps JSON valid; should it ever not, show the text.
        if (json::validate(masked)) {
          raw->json = std::move(masked);
        } else {
          // This assignment destroys the `Raw` that `raw` points to, so `raw` must not be used
          // after it. The text is now a plain string and gets quoted by `format`.
          field.second = std::move(masked);
        }
      }
    }
  }
  std::string line = format(level, message, std::move(fields));
  // Formatting is done before the lock, which covers just the write. A sink must not log through
  // this same logger, since the mutex is not recursive.
  std::lock_guard lock(mutex_);
  if (fd_ == STDERR_FILENO) {
    stderrWriter()(line);
  } else {
    writeFd(fd_, line);
  }
}

JsonLogger& api() {
  static JsonLogger logger(STDERR_FILENO, Level::Warn);
  return logger;
}

}  // namespace vantorel::log
