#pragma once
// Image builds: the platform keeps a build, its tags (each with a
// Dockerfile, context files and payloads) and a history per region build;
// the region image builder runs each history as a job of kind "build".
// Record tree: build > tag > {file, payload, history > debug image}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sandbox/jobs.hpp"
#include "sandbox/records.hpp"

namespace vantorel::sandbox::routes {

namespace kind {
inline constexpr std::string_view kImageBuild = "image_build";
inline constexpr std::string_view kBuildTag = "image_build_tag";
inline constexpr std::string_view kBuildFile = "image_build_file";
inline constexpr std::string_view kBuildPayload = "image_build_payload";
inline constexpr std::string_view kBuildHistory = "image_build_history";
inline constexpr std::string_view kBuildDebugImage = "image_build_debug_image";
inline constexpr std::string_view kRegionBuilder = "region_image_builder";
}  // namespace kind

inline constexpr std::string_view kBuildJob = "build";

inline constexpr std::string_view kCreateBuildPath = "/api/v1/imagebuilder/create";
inline constexpr std::string_view kBuildStatusPath = "/api/v1/imagebuilder/:build_id/status";
inline constexpr std::string_view kStopBuildPath = "/api/v1/imagebuilder/:build_id/stop";
inline constexpr std::string_view kBuildInfoPath = "/api/v1/imagebuilder/:build_id/info";

/// A region build's state: "queued", "building", "success", "failed" or
/// "stopped", from its job and whether it was stopped while running.
std::string regionBuildStatus(JobTable& jobs, const nlohmann::json& history);

/// A history as the platform lists it; `status`: 0 running, 1 success,
/// 2 failed, 3 stopped.
nlohmann::json historyView(JobTable& jobs, const nlohmann::json& history);

/// The region builder's token, minted on first use and kept in the state.
std::string regionBuilderToken(Records& records);

/// The host of the tenant's registry ("" without a registry).
std::string registryHost(Records& records);
/// "<registry address>/<name>:<tag>", the reference a build pushes.
std::string buildImageReference(Records& records, std::string_view name, std::string_view tag);

std::string newUUID();

}  // namespace vantorel::sandbox::routes
