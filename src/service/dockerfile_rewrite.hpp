#pragma once
// Qualifies platform-local base images of a Dockerfile with the tenant's
// registry host. Pure text work: every line that is not a FROM of a
// platform-local image passes through byte for byte, line endings included.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace vantorel::service {

/// One rewritten FROM reference.
struct DockerfileImageRefRewrite {
  std::string from;  ///< as written (trimmed)
  std::string to;    ///< what replaced it
  std::string kind = "platform_local";
};

struct PreparedDockerfile {
  std::string dockerfile;
  std::vector<DockerfileImageRefRewrite> rewrites;  ///< in Dockerfile order
};

/// Rewrites the reference of every FROM line naming a platform-local image.
/// Fails (with nothing returned) when such an image occurs and
/// `harborAddr` is empty; otherwise the address is not needed.
Result<PreparedDockerfile> prepareDockerfilePlatformImageRefs(std::string_view dockerfile,
                                                              std::string_view harborAddr);

/// The rewrite list as printed: members from, to, kind; [] when empty.
nlohmann::ordered_json rewritesToJSON(const std::vector<DockerfileImageRefRewrite>& rewrites);

/// The reference to use for `ref` and whether it differs from the trimmed
/// `ref` (letter case is kept).
struct ResolvedImageRef {
  std::string ref;
  bool rewritten = false;
};
Result<ResolvedImageRef> resolvePlatformLocalImageRef(std::string_view ref, std::string_view harborAddr);

/// True for references in the platform's own project ("vantorel/"), the
/// base-image project ("base_images/") or a tenant project ("tenant-*/"),
/// compared case-insensitively, unless the first segment names a registry.
bool isPlatformLocalImageRef(std::string_view ref);

/// The host part of a harbor address "host/project" (a leading http:// or
/// https:// is dropped).
std::string registryHostFromHarborAddr(std::string_view harborAddr);

/// Lines of `text`, each with its "\n"; no empty piece after a final "\n".
std::vector<std::string_view> splitLinesAfter(std::string_view text);

/// A line without its "\r\n" or "\n", and that ending (possibly empty).
struct LineParts {
  std::string_view content;
  std::string_view ending;
};
LineParts splitLineEnding(std::string_view line);

}  // namespace vantorel::service
