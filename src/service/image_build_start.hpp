#pragma once
// Starting a container image build: the checks made before anything is
// written, the records the platform keeps for the build, and the
// submission to the region image builder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "service/dockerfile_rewrite.hpp"
#include "service/image_build_files.hpp"
#include "support/error.hpp"

namespace vantorel::service {

/// Every build starts from this base image.
inline constexpr std::string_view kBuildBaseImageID = "kxegzzypdr";
inline constexpr std::string_view kBuildBaseImageTag = "latest";

struct PreparedImageBuildName {
  std::string name;
  std::string alias;
  bool aliasDefaulted = false;  ///< the alias was taken from the name
};

struct StartImageBuildRequest {
  std::string alias;
  std::string name;
  std::string tag;
  std::string dockerfile;
  std::string readme;
  std::vector<std::string> files;  ///< "<source>[:<target>]" entries
};

struct StartImageBuildResult {
  int64_t buildID = 0;  ///< the region build id (printed twice)
  int64_t platformBuildID = 0;
  int64_t platformTagID = 0;
  std::string buildUUID;
  std::string regionURL;
  std::string regionToken;
  std::string statusAPI;
  std::string infoAPI;
  PreparedImageBuildName name;
  std::vector<DockerfileImageRefRewrite> dockerfileRewrites;
  std::vector<ImageBuildFile> files;
};

/// The result as `image build start` prints it: `prepared.files` omitted
/// without files, `prepared.dockerfile_rewrites` [] without rewrites.
nlohmann::ordered_json toJson(const StartImageBuildResult& result);

/// Trims both; a blank alias becomes the name.
Result<PreparedImageBuildName> prepareImageBuildName(std::string_view alias, std::string_view name);

/// Name, tag, then a Dockerfile that is not blank.
Status validateStartImageBuildRequest(const PreparedImageBuildName& name, std::string_view tag,
                                      std::string_view dockerfile);

/// The registry address in a repository's `harbor` member: an object's
/// `addr` or a bare string, trimmed and without trailing "/"; empty when
/// there is none.
std::string extractHarborAddr(std::string_view harbor);

/// The first blank value decides the error; the three status, stop and
/// info paths may be blank.
Status validateCreateBuildPayload(std::string_view payload, std::string_view url, std::string_view token,
                                  std::string_view createBuild, std::string_view buildStatus,
                                  std::string_view stopBuild, std::string_view getBuildInfo);

/// The tenant's registry address, or why builds are not open to it.
Result<std::string> ensureRepositoryReady(const api::Client& client);

}  // namespace vantorel::service
