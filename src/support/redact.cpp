#include "support/redact.hpp"

#include <array>

#include "support/json.hpp"
#include "support/redact_known.hpp"
#include "support/text.hpp"
#include "support/percent.hpp"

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

bool isSecretName(std::string_view name) {
  return secretName(name) || known::scopedName(known::normalisedName(name));
}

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
    if (isSecretName(name)) {
      while (end < segment.size() && !valueEnds(segment, end)) ++end;
      if (end > value) {
        addSecret(percent::decodeLenient(segment.substr(value, end - value), true));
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
    if (closed && colon < in.size() && in[colon] == ':' && isSecretName(literal.substr(1, literal.size() - 2))) {
      const std::size_t value = skipSpace(in, colon + 1);
      const std::size_t after = valueEnd(in, value);
      out.append(in.substr(end, value - end));
      if (after > value && in[value] == '"') {
        if (auto secret = json::unquote(in.substr(value, after - value))) addSecret(*secret);
      }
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

/// Where the authority of a URL ends: at its path, query or fragment, or
/// where the text around it ends the URL. `encoded`: the URL itself is
/// percent-encoded (a parameter's value), so "/", "?" and "#" are too.
bool authorityEnds(std::string_view s, std::size_t at, bool encoded) {
  const char c = s[at];
  if (std::string_view("/?#\\\"'<> \t\r\n").find(c) != std::string_view::npos) return true;
  if (!encoded) return false;
  if (c == '&') return true;
  const std::string_view rest = s.substr(at);
  return startsWithFold(rest, "%2F") || startsWithFold(rest, "%3F") || startsWithFold(rest, "%23");
}

/// Every URL's user information ("scheme://user:password@host") masked
/// as a whole ("scheme://***@host"), plain or percent-encoded.
std::string maskUserinfo(std::string_view in, bool encoded) {
  const std::string_view separator = encoded ? "%3A%2F%2F" : "://";
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i + separator.size() <= in.size()) {
    if (!startsWithFold(in.substr(i), separator)) {
      ++i;
      continue;
    }
    const std::size_t authority = i + separator.size();
    std::size_t end = authority;
    std::size_t at = std::string_view::npos;
    while (end < in.size() && !authorityEnds(in, end, encoded)) {
      if (in[end] == '@' || (encoded && startsWithFold(in.substr(end), "%40"))) at = end;
      ++end;
    }
    if (at != std::string_view::npos && at > authority) {
      out.append(in.substr(copied, authority - copied));
      out += kMask;
      copied = at;
    }
    i = end;
  }
  if (copied == 0) return std::string(in);
  out.append(in.substr(copied));
  return out;
}

}  // namespace

bool secretName(std::string_view name) {
  // Compared as normalised names: "X-Amz-Security-Token" is "xamzsecuritytoken".
  static constexpr std::array<std::string_view, 15> kEndings = {
      "token",  "tokens",    "secret",      "password", "passwd",     "authorization", "signature", "credential",
      "credentials", "cert", "certificate", "payload",  "privatekey", "apikey",        "cookie"};
  const std::string normalised = known::normalisedName(name);
  for (std::string_view ending : kEndings)
    if (normalised.ends_with(ending)) return true;
  return false;
}

std::string text(std::string_view in) {
  // By name first: what it masks becomes known, so that a copy of the same
  // value elsewhere in this very text is masked by value.
  const std::string byName = maskText(in, 0);
  const std::string byValue = known::mask(byName, *known::snapshot());
  return maskUserinfo(maskUserinfo(byValue, false), true);
}

std::size_t cutPoint(std::string_view text, std::size_t limit) {
  return known::cutPoint(text, limit, *known::snapshot());
}

}  // namespace vantorel::redact
