#pragma once
// The platform client: every endpoint operation is a method of Client,
// declared here grouped by endpoint family and defined in one .cpp per
// family. Each request ends in parse(), which unwraps the platform envelope
// {"status","message","data"} and returns `data` as raw JSON.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/http.hpp"

namespace vantorel::api {

/// Raw JSON text kept inside the response body it came from (no copy).
/// Empty when the platform sent no `data`.
class RawJson {
 public:
  RawJson() = default;
  RawJson(std::string buffer, std::size_t offset, std::size_t length)
      : buffer_(std::move(buffer)), offset_(offset), length_(length) {}
  explicit RawJson(std::string text) : buffer_(std::move(text)), offset_(0), length_(buffer_.size()) {}

  std::string_view view() const { return std::string_view(buffer_).substr(offset_, length_); }
  bool empty() const { return length_ == 0; }
  std::string str() const { return std::string(view()); }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

using Params = http::Params;

class Client {
 public:
  /// Never fails, performs no I/O. Trailing "/" of `baseURL` are removed.
  static std::shared_ptr<Client> New(std::string baseURL, std::string jwtToken, std::string tenantUUID);

  const std::string& baseApi() const { return baseApi_; }
  const std::string& tenantUUID() const { return tenantUUID_; }

  Result<RawJson> Get(const std::string& url, const Params& params = {}) const;
  /// An empty map sends an empty body without Content-Type.
  Result<RawJson> PostForm(const std::string& url, const Params& params = {}) const;
  /// `body` is already-encoded JSON (json::marshal of a map or record).
  Result<RawJson> PostJSON(const std::string& url, std::string body) const;
  Result<RawJson> PostJSON(const std::string& url, const nlohmann::json& body) const;
  Result<RawJson> PostJSON(const std::string& url, const nlohmann::ordered_json& body) const;

  /// The envelope check shared by every request.
  static Result<RawJson> parse(Result<http::Response> response);

  // ---- tenant and registry ------------------------------------------------
  Result<RawJson> TenantDetail() const;
  Result<RawJson> TenantBaseList() const;
  Result<RawJson> RepositoryCreate() const;
  Result<RawJson> RepositoryDetail() const;
  Result<RawJson> AccountGet() const;

  // ---- courses ------------------------------------------------------------

  // ---- chapters and scenarios ---------------------------------------------

  // ---- content elements ---------------------------------------------------

  // ---- training tasks and conditions --------------------------------------

  // ---- object storage -----------------------------------------------------

  // ---- assets and document conversion -------------------------------------

  // ---- course resources ---------------------------------------------------

  // ---- images and image builds --------------------------------------------

  // ---- playground and deduction -------------------------------------------
  // Playground and deduction paths carry no tenant segment.
  /// GET v2/playground/ with `extra` always sent empty.
  Result<RawJson> PlaygroundInit(int64_t businessID, int64_t contentID, const std::string& businessType) const;
  Result<RawJson> PlaygroundCatalog(const std::string& businessType, int64_t businessID,
                                    const std::string& clientVersion) const;
  Result<RawJson> PlaygroundHeartbeat(const Params& params) const;
  Result<RawJson> PlaygroundResourceList(const std::string& businessType, int64_t businessID, int64_t elementID,
                                         int64_t courseID, int64_t scenarioID) const;
  Result<RawJson> PlaygroundTaskList(const std::string& uuid) const;
  /// The resource payload of an existing playground (UUID in the path).
  Result<RawJson> PlaygroundVPayload(const std::string& uuid) const;
  /// `use_saved` and `saved_image_id` travel only when `useSaved`.
  Result<RawJson> PlaygroundPayload(const std::string& businessType, int64_t businessID,
                                    const std::string& contentResourceIDs, bool useSaved,
                                    int64_t savedImageID) const;
  /// The WebSocket connection parameters (an array of entries).
  Result<RawJson> WsPayload(const Params& params) const;
  /// The detection payload; `user_input` is always sent, even empty.
  Result<RawJson> DetectPayload(const std::string& uuid, int64_t conditionID, const std::string& userInput) const;
  /// Stores a detection verdict; `result` must be a JSON object.
  Result<RawJson> DetectSave(const nlohmann::json& result) const;
  Result<RawJson> DetectSubmitLog(const std::string& uuid, int64_t conditionID, int64_t page,
                                  int64_t pageSize) const;
  Result<RawJson> DeductionConfig(const Params& params) const;
  Result<RawJson> DeductionCert(const Params& params) const;

 private:
  Client(std::string baseApi, std::string tenantUUID, std::unique_ptr<http::HttpClient> http);

  std::string baseApi_;
  std::string tenantUUID_;
  std::unique_ptr<http::HttpClient> http_;
};

}  // namespace vantorel::api
