#pragma once
// The client of a region's virtual-resource services (vr_manager and
// remote_cmd). It is built per command from a base URL and a token given on
// the command line and never touches the platform credentials. Every POST is
// a multipart/form-data body of plain text fields; every answer is the
// region envelope {"code","message","data"}, checked by parseRegionResponse.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace vantorel::api {

/// The overall limit of one region request (connect, send, read).
inline constexpr std::chrono::milliseconds kRegionRequestTimeout{30000};

class RegionClient {
 public:
  /// Trailing "/" of `baseURL` are removed; `token` goes verbatim into the
  /// Authorization header. No I/O.
  RegionClient(std::string baseURL, std::string token, std::chrono::milliseconds timeout = kRegionRequestTimeout);

  const std::string& baseURL() const { return baseURL_; }
  std::chrono::milliseconds timeout() const { return http_->options().timeout; }

  /// An absolute http(s) URL is used as is; any other path is joined to the
  /// base URL with exactly one "/" in front of it.
  std::string resolvePath(std::string_view path) const;

  /// POST: `content` = base64 of the compact JSON of `content`, `cert`, then
  /// the extra maps in order (a later key replaces an earlier one).
  Result<RawJson> PostFormEncoded(std::string_view path, const nlohmann::json& content, const std::string& cert,
                                  const std::vector<Params>& extra = {}) const;
  Result<RawJson> PostFormEncoded(std::string_view path, const nlohmann::ordered_json& content, const std::string& cert,
                                  const std::vector<Params>& extra = {}) const;
  /// POST: `content` verbatim (already encoded), `cert`, then the extra maps.
  Result<RawJson> PostFormRaw(std::string_view path, const std::string& content, const std::string& cert,
                              const std::vector<Params>& extra = {}) const;
  /// POST: the fields of `fields`.
  Result<RawJson> PostForm(std::string_view path, const Params& fields) const;
  /// GET with `params` as the query string (none when empty).
  Result<RawJson> GetWithParams(std::string_view path, const Params& params = {}) const;
  /// POST to `path` (absolute URL or under the base URL) with one field `content`.
  Result<RawJson> SaveImageList(std::string_view path, const std::string& content) const;
  /// Starts a detection: POST "/api/v4/virtual-resource/detect" with `content`.
  Result<RawJson> Detect(const std::string& content) const;

  /// The region envelope check: HTTP status first, then `code` (0 only is
  /// success). Failing branches log one error entry to the API logger.
  static Result<RawJson> parseRegionResponse(Result<http::Response> response);

 private:
  Result<RawJson> postFields(std::string_view path, const Params& fields) const;

  std::string baseURL_;
  std::unique_ptr<http::HttpClient> http_;
};

/// A region client with the standard 30-second request limit.
RegionClient NewRegionClient(std::string baseURL, std::string token);

}  // namespace vantorel::api
