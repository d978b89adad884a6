#include "support/redact.hpp"

#include <array>

#include "support/json.hpp"
#include "support/text.hpp"

namespace vantorel::redact {
namespace {

/// Nested JSON text inside JSON strings (a document carried as a string
/// value) is unwrapped this many levels deep at most.
constexpr int kMaxNesting = 4;

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

/// Where a parameter value stops: the next separator of a query, of a
/// quoted string or of a header list, or an encoded "&".
bool valueEnds(std::string_view s, std::size_t at) {
  const char c = s[at];
  if (std::string_view("&\"'\\#<>;, \t\r\n").find(c) != std::string_view::npos) return true;
  return c == '%' && startsWithFold(s.substr(at), "%26");
}

/// Copies `segment`, masking the values of secret name=value pairs. The
/// name may follow an encoded separator ("%26name%3D", "\u0026name=").
void appendMaskedParams(std::string& out, std::string_view segment) {
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < segment.size()) {
    std::size_t equalsLength = 0;
    if (segment[i] == '=') {
      equalsLength = 1;
    } else if (segment[i] == '%' && startsWithFold(segment.substr(i), "%3D")) {
      equalsLength = 3;
    }
    if (equalsLength == 0) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (start > 0 && nameChar(segment[start - 1])) --start;
    std::string_view name = segment.substr(start, i - start);
    if (start > 0 && segment[start - 1] == '%' && name.size() >= 2) {
      name.remove_prefix(2);
    } else if (start > 0 && segment[start - 1] == '\\' && name.size() >= 5 && name[0] == 'u') {
      name.remove_prefix(5);
    }
    const std::size_t value = i + equalsLength;
    std::size_t end = value;
    if (secretName(name)) {
      while (end < segment.size() && !valueEnds(segment, end)) ++end;
      if (end > value) {
        out.append(segment.substr(copied, value - copied));
        out += kMask;
        copied = end;
      }
    }
    i = end;
  }
  out.append(segment.substr(copied));
}

/// Index just past the string literal opening at `at`; `closed` tells
/// whether it has a closing quote (a cut text may end inside one).
std::size_t stringEnd(std::string_view s, std::size_t at, bool& closed) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      closed = true;
      return i + 1;
    }
  }
  closed = false;
  return s.size();
}

/// Index just past the JSON value starting at `at` (lenient: stops at the
/// end of the text for a cut value).
std::size_t valueEnd(std::string_view s, std::size_t at) {
  if (at >= s.size()) return at;
  bool closed = false;
  if (s[at] == '"') return stringEnd(s, at, closed);
  if (s[at] == '{' || s[at] == '[') {
    int depth = 0;
    for (std::size_t i = at; i < s.size(); ++i) {
      if (s[i] == '"') {
        i = stringEnd(s, i, closed) - 1;
      } else if (s[i] == '{' || s[i] == '[') {
        ++depth;
      } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return s.size();
  }
  std::size_t i = at;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
  return i;
}

std::size_t skipSpace(std::string_view s, std::size_t at) {
  while (at < s.size() && isSpace(s[at])) ++at;
  return at;
}

std::string maskText(std::string_view in, int nesting);

/// A string literal's contents: a JSON document carried as a string is
/// decoded, masked and encoded again; anything else gets its parameters
/// masked in place.
void appendStringContents(std::string& out, std::string_view literal, bool closed, int nesting) {
  const std::string_view contents = literal.substr(1, literal.size() - (closed ? 2 : 1));
  if (closed && nesting < kMaxNesting && contents.find("\\\"") != std::string_view::npos) {
    if (auto decoded = json::unquote(literal)) {
      std::string masked = maskText(*decoded, nesting + 1);
      if (masked != *decoded) {
        std::string quoted;
        json::appendQuoted(quoted, masked);
        out.append(quoted, 1, quoted.size() - 2);
        return;
      }
    }
  }
  appendMaskedParams(out, contents);
}

std::string maskText(std::string_view in, int nesting) {
  std::string out;
  out.reserve(in.size());
  std::size_t plain = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '"') {
      ++i;
      continue;
    }
    appendMaskedParams(out, in.substr(plain, i - plain));
    bool closed = false;
    const std::size_t end = stringEnd(in, i, closed);
    const std::string_view literal = in.substr(i, end - i);
    out += '"';
    appendStringContents(out, literal, closed, nesting);
    if (closed) out += '"';
    i = end;
    const std::size_t colon = skipSpace(in, end);
    if (closed && colon < in.size() && in[colon] == ':' && secretName(literal.substr(1, literal.size() - 2))) {
      const std::size_t value = skipSpace(in, colon + 1);
      const std::size_t after = valueEnd(in, value);
      out.append(in.substr(end, value - end));
      if (in.substr(value, after - value) == "null") {
        out += "null";
      } else if (after > value) {
        out += '"';
        out += kMask;
        out += '"';
      }
      i = after;
    }
    plain = i;
  }
  appendMaskedParams(out, in.substr(plain));
  return out;
}

}  // namespace

bool secretName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"authorization", "payload", "x-amz-signature",
                                                             "x-amz-credential", "signature"};
  for (std::string_view secret : kNames)
    if (text::equalFoldASCII(name, secret)) return true;
  for (std::string_view suffix : {std::string_view("token"), std::string_view("tokens")}) {
    if (name.size() >= suffix.size() && text::equalFoldASCII(name.substr(name.size() - suffix.size()), suffix))
      return true;
  }
  return false;
}

std::string text(std::string_view in) { return maskText(in, 0); }

}  // namespace vantorel::redact
