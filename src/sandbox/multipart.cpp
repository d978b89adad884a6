/*
 * Splits a multipart/form-data body into named text fields, working on views into the caller's
 * buffer and copying just the names and values it keeps. multipartBoundary must run first, because
 * parseMultipart needs the boundary it extracts from the Content-Type header. Both rely on
 * parameter() for quoted header values. A malformed part rejects the whole body, so a caller gets
 * the complete set of fields or nullopt.
 */
#include "sandbox/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace vantorel::sandbox {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of `key` among the ";"-separated parameters of a header value,
// unquoted (backslash escapes honoured).
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
  // The text before the first ";" is the main value and is skipped; a header without ";" has no
  // parameters.
  std::size_t at = header.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = trim(header.substr(at + 1));
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // Only the parameter name is lowercased, so `key` must be passed in lower case; the value
    // keeps its case, which matters for boundaries.
    const bool match = lower(trim(rest.substr(0, eq))) == key;
    std::string_view value = trim(rest.substr(eq + 1));
    std::string out;
    // Counts how much of `value` this parameter takes up. In `name="a;b"; filename=x` it ends past
    // the closing quote, so the ";" inside the quotes does not split the parameter.
    std::size_t used = 0;
    if (!value.empty() && value.front() == '"') {
      std::size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
      }
      // The closing quote was never found.
      if (i >= value.size()) return std::nullopt;
      used = i + 1;
    } else {
      used = std::min(value.find(';'), value.size());
      out = std::string(trim(value.substr(0, used)));
    }
    if (match) return out;
    const std::size_t next = value.find(';', used);
    if (next == std::string_view::npos) return std::nullopt;
    // `value` is still a view into `header`, so the pointer difference turns its local offset into
    // an index of `header`.
    at = static_cast<std::size_t>(value.data() + next - header.data());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  const std::size_t semi = contentType.find(';');
  if (lower(trim(contentType.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  auto boundary = parameter(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

std::optional<Params> parseMultipart(std::string_view body, std::string_view boundary) {
  const std::string open = "--" + std::string(boundary);
  // The line break before a boundary belongs to the delimiter, not to the content: "hi\r\n--b"
  // yields "hi".
  const std::string separator = "\r\n" + open;
  if (!body.starts_with(open)) return std::nullopt;
  std::size_t pos = open.size();
  Params fields;
  for (;;) {
    // `pos` stands right after a boundary here: "--" closes the body and whatever follows is
    // ignored, while a line break opens another part.
    if (body.substr(pos, 2) == "--") return fields;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const std::size_t headerEnd = body.find("\r\n\r\n", pos);
    if (headerEnd == std::string_view::npos) return std::nullopt;
    std::optional<std::string> name;
    std::string_view headers = body.substr(pos, headerEnd - pos);
    while (!headers.empty()) {
      const std::size_t eol = std::min(headers.find("\r\n"), headers.size());
      const std::string_view line = headers.substr(0, eol);
      // The last header line has no line break inside this slice, so the step is clamped to what
      // remains.
      headers.remove_prefix(std::min(eol + 2, headers.size()));
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
      const std::string_view value = trim(line.substr(colon + 1));
      if (lower(trim(value.substr(0, value.find(';')))) != "form-data") return std::nullopt;
      name = parameter(value, "name");
    }
    if (!name) return std::nullopt;
    const std::size_t contentStart = headerEnd + 4;
    const std::size_t contentEnd = body.find(separator, contentStart);
    if (contentEnd == std::string_view::npos) return std::nullopt;
    fields.emplace(*name, std::string(body.substr(contentStart, contentEnd - contentStart)));
    pos = contentEnd + separator.size();
  }
}

}  // namespace vantorel::sandbox
