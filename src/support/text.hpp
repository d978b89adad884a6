#pragma once
// UTF-8 text helpers.
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::text {

/// Splits UTF-8 text into characters; each invalid byte becomes U+FFFD,
/// as a Go conversion to []rune does.
std::vector<std::string> splitRunes(std::string_view s);

/// Length in bytes of the valid UTF-8 sequence starting at s[0], or 0 when
/// the bytes there are not one.
std::size_t validRuneLength(std::string_view s);

/// `s` with the ASCII letters A-Z lowered; other bytes are kept as they are.
std::string asciiLower(std::string_view s);

/// `s` with every character replaced by its Unicode simple case folding
/// ("Ä" and "ä" both become "ä", "K" becomes "k"); invalid bytes are kept.
std::string foldCase(std::string_view s);

/// Whether `a` and `b` are equal when ASCII letters are compared without
/// regard to case.
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace vantorel::text
