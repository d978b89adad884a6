#include "sandbox/multipart.hpp"

#include <string>

#include "support/text.hpp"

namespace vantorel::sandbox {
namespace {

std::optional<std::string> boundaryOf(std::string_view contentType) {
  const std::size_t semicolon = contentType.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::string type(contentType.substr(0, semicolon));
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type.find("multipart/form-data") == std::string::npos) return std::nullopt;
  const std::size_t at = contentType.find("boundary=", semicolon);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = contentType.substr(at + 9);
  if (const std::size_t end = value.find(';'); end != std::string_view::npos) value = value.substr(0, end);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.empty() || value.size() > 200) return std::nullopt;
  return std::string(value);
}

// The `name` parameter of a Content-Disposition header value.
std::optional<std::string> fieldName(std::string_view disposition) {
  const std::size_t at = disposition.find("name=\"");
  if (at == std::string_view::npos) return std::nullopt;
  // "filename=" also contains "name=": take the parameter that stands alone.
  std::size_t start = at;
  while (start != std::string_view::npos && start > 0 && disposition[start - 1] != ' ' && disposition[start - 1] != ';') {
    start = disposition.find("name=\"", start + 1);
  }
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t open = start + 6;
  const std::size_t close = disposition.find('"', open);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(disposition.substr(open, close - open));
}

}  // namespace

std::optional<Params> parseMultipart(std::string_view contentType, std::string_view body) {
  auto boundary = boundaryOf(contentType);
  if (!boundary) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return std::nullopt;
  Params fields;
  while (true) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return fields;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const std::size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos) return std::nullopt;
    std::optional<std::string> name;
    for (std::string_view headers = body.substr(pos, headersEnd - pos); !headers.empty();) {
      const std::size_t eol = headers.find("\r\n");
      const std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (text::equalFoldASCII(line.substr(0, colon), "content-disposition")) name = fieldName(line.substr(colon + 1));
    }
    const std::size_t contentStart = headersEnd + 4;
    const std::size_t next = body.find("\r\n" + delimiter, contentStart);
    if (next == std::string_view::npos) return std::nullopt;
    if (name) fields.emplace(*name, std::string(body.substr(contentStart, next - contentStart)));
    pos = next + 2;
  }
}

}  // namespace vantorel::sandbox
