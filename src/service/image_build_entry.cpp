// The "--files" entry parser: "<source>" or "<source>:<target>", with the
// target checked to stay inside the build context. Pure text work, kept
// apart from the uploads so that it can be fuzzed on its own.
#include <optional>

#include <fmt/format.h>

#include "service/image_build_files.hpp"
#include "support/gofmt.hpp"

namespace vantorel::service {
namespace {

std::string trimmed(std::string_view s) {
  return std::string(gofmt::trimSpace(s));
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// The last element of a local path, "/" and "\" both separating; trailing
// separators are ignored. Only separators: "/"; empty: ".".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && isSeparator(path[0])) return "/";
  std::size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Lexical cleaning of a relative "/"-separated path: repeated "/" and "."
// elements disappear, ".." removes the element before it when there is one.
std::string cleanRelative(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) return ".";
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

Result<std::string> normalizeImageBuildFileTarget(std::string_view target) {
  std::string t = trimmed(target);
  for (char& c : t)
    if (c == '\\') c = '/';
  if (t.empty()) return fail("镜像构建文件 target 不能为空");
  if (t.back() == '/') return fail(fmt::format("镜像构建文件 target 必须是文件路径，不能以 / 结尾: {}", target));
  if (t.front() == '/') return fail(fmt::format("镜像构建文件 target 必须是相对路径: {}", target));
  std::string clean = cleanRelative(t);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.find("/../") != std::string::npos)
    return fail(fmt::format("镜像构建文件 target 不允许路径穿越: {}", target));
  return clean;
}

Result<ImageBuildFileInput> parseImageBuildFileInput(std::string_view entry) {
  std::string_view e = gofmt::trimSpace(entry);
  if (e.empty()) return fail("镜像构建文件不能为空");
  std::string_view source = e;
  std::optional<std::string_view> target;
  if (std::size_t colon = e.rfind(':'); colon != std::string_view::npos) {
    source = e.substr(0, colon);
    target = e.substr(colon + 1);
  }
  if (source.starts_with('@')) source.remove_prefix(1);
  ImageBuildFileInput out;
  out.source = trimmed(source);
  if (out.source.empty()) return fail("镜像构建文件 source 不能为空");
  std::string rawTarget = target ? std::string(*target) : baseName(out.source);
  auto normalized = normalizeImageBuildFileTarget(rawTarget);
  if (!normalized) return std::unexpected(normalized.error());
  out.target = std::move(*normalized);
  return out;
}

}  // namespace vantorel::service
