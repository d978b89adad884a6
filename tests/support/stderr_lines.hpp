#pragma once
// Reading what the program wrote on stderr in diagnostic modes: the trace
// entries (one JSON object per line) and a terminal's progress line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::testing {

/// Every line of `err` as a JSON object; a line that is not one fails the
/// test, except the error line "level=error msg=..." when `errorLine`.
inline std::vector<nlohmann::json> jsonLines(std::string_view err, bool errorLine = false) {
  std::vector<nlohmann::json> out;
  while (!err.empty()) {
    const auto end = err.find('\n');
    const std::string_view line = err.substr(0, end);
    err.remove_prefix(end == std::string_view::npos ? err.size() : end + 1);
    if (errorLine && line.starts_with("level=error ")) continue;
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) {
      ADD_FAILURE() << "not a JSON entry: " << line;
      continue;
    }
    out.push_back(std::move(value));
  }
  return out;
}

/// The entries with this message.
inline std::vector<nlohmann::json> withMsg(const std::vector<nlohmann::json>& entries, std::string_view msg) {
  std::vector<nlohmann::json> out;
  for (const auto& e : entries)
    if (e.value("msg", "") == msg) out.push_back(e);
  return out;
}

/// Terminal output without the progress line's drawing: each draw is "\r"
/// and the line (which starts with "上传") and always ends at the next
/// "\r" (a redraw or the erase); each erase is "\r", spaces, "\r". Counts
/// the draws. Nullopt when a "\r" belongs to neither.
inline std::optional<std::string> withoutProgressLine(std::string_view s, int& draws) {
  draws = 0;
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\r') {
      out += s[i++];
      continue;
    }
    if (s.substr(i + 1).starts_with("上传")) {
      const auto next = s.find('\r', i + 1);
      if (next == std::string_view::npos) return std::nullopt;
      ++draws;
      i = next;
      continue;
    }
    std::size_t k = i + 1;
    while (k < s.size() && s[k] == ' ') ++k;
    if (k == i + 1 || k == s.size() || s[k] != '\r') return std::nullopt;
    i = k + 1;
  }
  return out;
}

}  // namespace vantorel::testing
