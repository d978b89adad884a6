/*
 * Walks a Dockerfile line by line and puts the registry host in front of platform-local image
 * names in FROM lines. Each line is split from its ending, matched, and its reference resolved;
 * lines that need no change are copied from the input as they are. The classification of a
 * reference comes before any look at the registry address, and the first reference that cannot be
 * resolved ends the whole run. Most helpers return views into their argument, which must outlive
 * them.
 */
#include "service/dockerfile_rewrite.hpp"

#include <re2/re2.h>

#include "support/gofmt.hpp"
#include "support/text.hpp"

namespace vantorel::service {
namespace {

// Latin-1 mode makes the pattern work on bytes, so a reference holding
// invalid UTF-8 still counts as a run of non-space characters; the only
// letters folded are the ASCII ones of the keyword and of --platform=.
const RE2& fromLinePattern() {
  // The three groups together cover the whole line: all up to the reference, the reference, and
  // the remainder. For "FROM vantorel/base:1 AS build" they are "FROM ", "vantorel/base:1" and "
  // AS build", so replacing the second keeps spacing and stage name.
  static const RE2 pattern(
      R"((?i)^([[:blank:]]*FROM(?:[[:blank:]]+--platform=[^[:space:]]+)?[[:blank:]]+)([^[:space:]]+)(.*)$)",
      RE2::Latin1);
  return pattern;
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> splitLinesAfter(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    // The newline stays with its line: "a\n\nb" gives "a\n", "\n" and "b", and joining the pieces
    // restores the text.
    const std::size_t length = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

LineParts splitLineEnding(std::string_view line) {
  // Tested before the plain newline, which would also match and leave the "\r" in the content.
  if (line.ends_with("\r\n")) return {line.substr(0, line.size() - 2), line.substr(line.size() - 2)};
  if (line.ends_with('\n')) return {line.substr(0, line.size() - 1), line.substr(line.size() - 1)};
  return {line, {}};
}

bool isPlatformLocalImageRef(std::string_view ref) {
  // Only ASCII letters matter to the prefixes below, so ASCII folding is
  // as good as full Unicode lower-casing here.
  const std::string lower = text::asciiLower(gofmt::trimSpace(ref));
  if (lower.empty() || lower.find("://") != std::string::npos) return false;
  // Without a slash the whole reference is the first segment.
  const std::string_view first = std::string_view(lower).substr(0, lower.find('/'));
  // A dot or colon marks a registry host, so "host:5000/vantorel/app" is not local. The tag in
  // "vantorel/app:1.0" lies behind the slash and does not count.
  if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") return false;
  if (lower.starts_with("vantorel/") || lower.starts_with("base_images/")) return true;
  // The slash is required: "tenant-a/app" is local, a bare "tenant-a" is not.
  return lower.starts_with("tenant-") && lower.find('/') != std::string::npos;
}

std::string registryHostFromHarborAddr(std::string_view harborAddr) {
  std::string_view addr = trimTrailingSlashes(harborAddr);
  const std::string lower = text::asciiLower(addr.substr(0, 8));
  if (lower.starts_with("https://")) {
    addr.remove_prefix(8);
  } else if (lower.starts_with("http://")) {
    addr.remove_prefix(7);
  }
  return std::string(addr.substr(0, addr.find('/')));
}

Result<ResolvedImageRef> resolvePlatformLocalImageRef(std::string_view ref, std::string_view harborAddr) {
  const std::string_view trimmed = gofmt::trimSpace(ref);
  if (!isPlatformLocalImageRef(trimmed)) return ResolvedImageRef{std::string(trimmed), false};
  const std::string_view harbor = trimTrailingSlashes(gofmt::trimSpace(harborAddr));
  if (harbor.empty()) {
    return fail("Dockerfile 基础镜像 " + gofmt::quote(trimmed) + " 解析失败: 无法获取 harbor.addr");
  }
  // A reference already under the full harbor address stays as it is. The slash test stops the
  // address "tenant-a" from matching "tenant-ab/app".
  if (trimmed == harbor || (trimmed.starts_with(harbor) && trimmed.substr(harbor.size()).starts_with('/'))) {
    return ResolvedImageRef{std::string(trimmed), false};
  }
  std::string_view rest = trimmed;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Only the host is added, not the project in the address: "vantorel/app:1" with "host/project"
  // becomes "host/vantorel/app:1".
  std::string qualified = registryHostFromHarborAddr(harbor) + "/" + std::string(rest);
  const bool rewritten = qualified != trimmed;
  return ResolvedImageRef{std::move(qualified), rewritten};
}

Result<PreparedDockerfile> prepareDockerfilePlatformImageRefs(std::string_view dockerfile,
                                                              std::string_view harborAddr) {
  PreparedDockerfile prepared;
  prepared.dockerfile.reserve(dockerfile.size());
  for (std::string_view line : splitLinesAfter(dockerfile)) {
    const LineParts parts = splitLineEnding(line);
    re2::StringPiece prefixPiece, refPiece, restPiece;
    // The ending is left out of the match because "." does not match a newline; it is appended
    // again after a rewrite.
    if (!RE2::FullMatch(re2::StringPiece(parts.content.data(), parts.content.size()), fromLinePattern(),
                        &prefixPiece, &refPiece, &restPiece)) {
      prepared.dockerfile += line;
      continue;
    }
    const std::string_view prefix(prefixPiece.data(), prefixPiece.size());
    const std::string_view ref(refPiece.data(), refPiece.size());
    const std::string_view rest(restPiece.data(), restPiece.size());
    const std::string_view written = gofmt::trimSpace(ref);
    auto resolved = resolvePlatformLocalImageRef(written, harborAddr);
    // The text built so far is dropped, so a caller never gets a half-rewritten Dockerfile.
    if (!resolved) return std::unexpected(resolved.error());
    if (!resolved->rewritten) {
      prepared.dockerfile += line;
      continue;
    }
    prepared.dockerfile.append(prefix).append(resolved->ref).append(rest).append(parts.ending);
    prepared.rewrites.push_back(DockerfileImageRefRewrite{std::string(written), resolved->ref});
  }
  return prepared;
}

nlohmann::ordered_json rewritesToJSON(const std::vector<DockerfileImageRefRewrite>& rewrites) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& rewrite : rewrites) {
    nlohmann::ordered_json entry;
    entry["from"] = rewrite.from;
    entry["to"] = rewrite.to;
    entry["kind"] = rewrite.kind;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace vantorel::service
