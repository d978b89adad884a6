#pragma once
// The image-build service: starting a build (platform records plus the
// region submission), following it on the region builder, and saving its
// result into the image catalogue. Each stage lives in its own file.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "support/error.hpp"

namespace vantorel::service {

struct StartImageBuildRequest;
struct StartImageBuildResult;
struct SaveImageBuildResult;

/// What `image build status` prints.
struct QueryImageBuildStatusResult {
  int64_t buildID = 0;
  std::string rawStatus;  ///< `status` of the answer, trimmed, case kept
  bool isTerminal = false;
  bool isSuccess = false;
  std::string status;  ///< the status answer's body (valid JSON)

  /// Compact JSON: build_id, raw_status (omitted when empty), is_terminal,
  /// is_success, status.
  std::string toJSON() const;
};

/// What `image build wait` prints.
struct WaitImageBuildResult {
  int64_t buildID = 0;
  std::string rawStatus;
  bool isTerminal = false;
  bool isSuccess = false;
  std::string status;  ///< body of the last status answer (valid JSON)
  std::string info;    ///< body of the information answer; final states only
  int64_t attempts = 0;
  bool timedOut = false;

  /// Compact JSON: build_id, raw_status, is_terminal, is_success, status,
  /// info (omitted when empty), attempts, timed_out.
  std::string toJSON() const;
};

/// The trimmed status and whether it is final / successful. Final states
/// (compared case-insensitively): success, failed, error, stopped, canceled.
struct BuildStatusSummary {
  std::string status;
  bool terminal = false;
  bool success = false;
};
BuildStatusSummary summarizeBuildStatus(int64_t id, std::string_view uuid, std::string_view status);

class ImageBuildService {
 public:
  /// `client` may be null for the operations that talk only to the region
  /// builder (status and wait).
  explicit ImageBuildService(std::shared_ptr<const api::Client> client) : client_(std::move(client)) {}

  // ---- start ----------------------------------------------------------------
  Result<StartImageBuildResult> StartBuild(const StartImageBuildRequest& request) const;

  // ---- region status and wait (image_build_wait.cpp) ------------------------
  /// One status query. Blank URL or token, or a build id <= 0, fail before
  /// any request; a blank status path means the default one.
  Result<QueryImageBuildStatusResult> QueryBuildStatus(const std::string& regionURL, const std::string& regionToken,
                                                       int64_t buildID, const std::string& statusPath) const;
  /// Polls the status up to `maxAttempts` times, sleeping
  /// `pollIntervalSeconds` between queries, and fetches the build's
  /// information once a final state is reached. Running out of attempts is
  /// not an error (`timedOut`); any request failure ends the wait.
  Result<WaitImageBuildResult> WaitBuild(const std::string& regionURL, const std::string& regionToken, int64_t buildID,
                                         const std::string& statusPath, const std::string& infoPath,
                                         int64_t pollIntervalSeconds, int64_t maxAttempts) const;

  // ---- save -----------------------------------------------------------------
  Result<SaveImageBuildResult> SaveBuild(int64_t buildID, int64_t tagID, const std::string& connConfig,
                                         bool supplied) const;

 private:
  std::shared_ptr<const api::Client> client_;
};

}  // namespace vantorel::service
