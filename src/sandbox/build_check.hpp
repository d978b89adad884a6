#pragma once
// What the sandbox's image builder does instead of running a container
// engine: it reads the Dockerfile the way a builder would and fails the
// build for the faults a real build would fail on (no FROM, an unknown
// instruction, a base image missing from the tenant's registry, a COPY or
// ADD source that is not in the build context). Nothing is executed.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace vantorel::sandbox {

struct ContextFile {
  std::string path;  ///< path inside the build context
  int64_t size = 0;
};

struct BuildInput {
  std::string dockerfile;
  std::vector<ContextFile> files;
  /// Host of the tenant's registry; base images on it must be in `catalogue`.
  std::string registryHost;
  /// "name:tag" of every image the registry holds.
  std::set<std::string> catalogue;
};

/// The simulated build's result: {"steps": ["Step 1/3 : FROM ...", ...],
/// "image_size": bytes}, or the reason the build fails.
Result<nlohmann::json> simulateBuild(const BuildInput& input);

}  // namespace vantorel::sandbox
