#pragma once
// Records of the course-resource endpoints. The platform reads create and
// update bodies as a whole: every member travels, in declared order, even
// when empty.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel::api {

struct ResourceFlavorInfo {
  double CPU = 0;      ///< cores
  int64_t Memory = 0;  ///< MB
  double GPUCore = 0;
  int64_t GPUMemory = 0;  ///< MB
};

struct ResourceConfig {
  std::string Hostname;
  int64_t OpenHostname = 0;   ///< 0 or 1
  int64_t AllowPublicIP = 0;  ///< 0 or 1
};

struct ResourceEnv {
  std::string Name;
  std::string Value;
};

/// The body of both create and update.
struct ResourceCreateRequest {
  std::string Identifier;  ///< resource definition: "container", "vm", ...
  std::string Name;
  std::string Description;
  std::string ImageName;
  std::string ImageTag;
  std::vector<std::string> Connections;
  ResourceFlavorInfo FlavorInfo;
  ResourceConfig Config;
  std::string Cmd;
  std::vector<ResourceEnv> Env;  ///< sent as [] when empty
  std::string UseType;

  nlohmann::ordered_json toJson() const;
  /// A copy with the platform's defaults: a blank description becomes the
  /// name, a blank use type "nothing".
  ResourceCreateRequest withDefaults() const;
};

/// Body of the labels edit: label key -> label value (sent sorted).
using ResourceLabels = std::map<std::string, std::string>;

/// One selector entry per label: {label key: label value}.
using ResourceSelector = std::vector<std::map<std::string, std::string>>;

}  // namespace vantorel::api
