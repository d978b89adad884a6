#pragma once
// Text formatting that reproduces the Go standard library's conventions, which
// every message, query string and JSON number of this program follows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::gofmt {

/// U+FFFD, which Go substitutes for undecodable input.
inline constexpr char32_t kRuneError = 0xFFFD;

/// utf8.DecodeRuneInString: the first rune of `s` and its width in bytes;
/// {kRuneError, 1} for a byte that does not start a valid encoding,
/// {kRuneError, 0} for an empty `s`.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};
DecodedRune decodeRune(std::string_view s);

/// utf8.AppendRune: surrogates and out-of-range values become U+FFFD.
void appendRune(std::string& out, char32_t r);

/// `%q`: double-quoted with Go escapes; printable Unicode (e.g. Chinese) stays
/// readable, invalid UTF-8 bytes become \x.. escapes.
std::string quote(std::string_view s);

/// `%g` with the shortest round-trip digits: "2", "0.5", "1e-05", "1e+06".
std::string formatG(double v);

/// A float64 as Go's encoding/json writes it: shortest digits, plain decimal
/// when 1e-6 <= |v| < 1e21, else exponent form ("1e+21", "1e-7").
/// `v` must be finite: Go's encoder rejects NaN and Inf, and no JSON value
/// of ours holds them.
std::string formatJSONFloat(double v);

/// `%v` of a time.Duration: "2m0s", "30s", "1h0m0s", "0s", "1.5s", "250ms".
std::string formatDuration(std::chrono::nanoseconds d);

/// strconv.ParseInt(s, 10, 64): optional sign, digits, nothing else.
std::optional<int64_t> parseInt64(std::string_view s);

/// strconv.ParseFloat(s, 64) for decimal notation only: an optional sign,
/// digits with an optional point (at least one digit), an optional exponent;
/// no blanks, hexadecimal, "inf" or "nan". A value too small to represent
/// reads as 0 (or the nearest subnormal), a value too large fails.
std::optional<double> parseDecimalFloat(std::string_view s);

/// strings.TrimSpace: trims Unicode white space (incl. U+00A0, U+3000).
std::string_view trimSpace(std::string_view s);

/// url.QueryEscape: space as "+", everything but A-Z a-z 0-9 - _ . ~ as %XX.
std::string queryEscape(std::string_view s);

/// url.PathEscape: makes `s` one path segment ("/", "?", "#", "%", space
/// and the like as %XX); A-Z a-z 0-9 - _ . ~ $ & + , : ; = @ stay.
std::string pathEscape(std::string_view s);

/// url.Values.Encode with one value per key: keys in ascending byte order.
std::string encodeForm(const std::map<std::string, std::string>& values);

}  // namespace vantorel::gofmt
