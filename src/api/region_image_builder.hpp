#pragma once
// The client of a region image builder: the service that runs container
// builds, whose address, token and paths the platform hands out per build.
// Its answers carry no envelope: the body is the answer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/http.hpp"

namespace vantorel::api {

/// Paths used when the platform or the user names none; ":build_id" is
/// replaced by the build id.
inline constexpr std::string_view kDefaultBuildStatusPath = "/api/v1/imagebuilder/:build_id/status";
inline constexpr std::string_view kDefaultBuildInfoPath = "/api/v1/imagebuilder/:build_id/info";

class RegionImageBuildClient {
 public:
  /// Never fails, sends nothing. Trailing "/" of `regionURL` are removed;
  /// `token` is sent unchanged as Authorization.
  RegionImageBuildClient(std::string regionURL, std::string token);

  const std::string& baseURL() const { return baseURL_; }

  /// An absolute "http://" or "https://" path unchanged; "" the base URL;
  /// otherwise the path under the base URL.
  std::string resolvePath(std::string_view path) const;
  /// resolvePath after replacing every ":build_id" by the id.
  std::string resolveBuildPath(std::string_view path, int64_t buildID) const;

  /// GET of the build's status; the raw body ("{}" when blank).
  Result<std::string> BuildStatus(std::string_view path, int64_t buildID) const;
  /// GET of the build's full information; the raw body ("{}" when blank).
  Result<std::string> BuildInfo(std::string_view path, int64_t buildID) const;
  /// POST of a multipart form with the single field `payload`.
  Result<std::string> SubmitBuild(const std::string& path, const std::string& payload) const;

  /// The answer handling shared by every request: transport failures and
  /// statuses of 400 and above become errors (logged on the API logger).
  static Result<std::string> parseRegionImageBuildResponse(Result<http::Response> response);

 private:
  std::string baseURL_;
  std::unique_ptr<http::HttpClient> http_;
};

}  // namespace vantorel::api
