#pragma once
// Percent-encoding as URLs, query strings, forms and file URIs use it.
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::percent {

/// The value of a hexadecimal digit, or -1.
constexpr int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Decodes every "%XX"; with `plusIsSpace` (forms and queries) '+' is a
/// space. nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> decode(std::string_view text, bool plusIsSpace = false);

/// The same, but a malformed escape stays as written: for text that is only
/// read (user information, a file URI, a value to recognise), where refusing
/// would lose more than it protects.
std::string decodeLenient(std::string_view text, bool plusIsSpace = false);

}  // namespace vantorel::percent
