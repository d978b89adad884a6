#pragma once
// Helpers shared by the JSON translation units. They walk text that
// validate() has accepted, so they skip bounds checks that validation made
// redundant.
#include <cstddef>
#include <string_view>

namespace vantorel::json::detail {

inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Index just past the string literal whose opening quote is at `i`.
std::size_t skipString(std::string_view raw, std::size_t i);

/// Index just past the value starting at `i` (no leading white space).
std::size_t skipValue(std::string_view raw, std::size_t i);

/// Whether the quick check of validate() gives the Scanner's verdict on
/// `raw` and splits an object into the same members as objectMembers (for
/// the fuzz target).
bool quickCheckAgrees(std::string_view raw);

/// Index of the first byte at or after `i` that is not JSON white space.
inline std::size_t skipSpace(std::string_view raw, std::size_t i) {
  while (i < raw.size() && isSpace(static_cast<unsigned char>(raw[i]))) ++i;
  return i;
}

}  // namespace vantorel::json::detail
