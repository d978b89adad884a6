#pragma once
// Helpers shared by the endpoint families: record kinds, lookups that
// refuse with 404, and the reorder form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/records.hpp"
#include "sandbox/router.hpp"

namespace vantorel::sandbox::routes {

namespace kind {
inline constexpr std::string_view kCourse = "course";
inline constexpr std::string_view kChapter = "chapter";
inline constexpr std::string_view kScenario = "scenario";
inline constexpr std::string_view kElement = "element";
inline constexpr std::string_view kTask = "task";
inline constexpr std::string_view kCondition = "condition";
inline constexpr std::string_view kApply = "apply";
inline constexpr std::string_view kClassroom = "classroom";
inline constexpr std::string_view kResource = "resource";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kHarbor = "harbor";
}  // namespace kind

/// The one user the sandbox knows: the author of everything created.
/// Where the region services (image builder, virtual resources, remote
/// commands) and the messaging services are served, below the sandbox's own
/// URL.
inline constexpr std::string_view kRegionPrefix = "/region";
inline constexpr std::string_view kMessagingPrefix = "/messaging";

inline constexpr int64_t kUserID = 1;
inline constexpr std::string_view kUserName = "沙箱作者";

/// The record, or a 404 refusal "<label> <id> 不存在".
Out<nlohmann::json> mustGet(Records& records, std::string_view kind, int64_t id, std::string_view label);

/// The element named in the path ("element"), which must be a training
/// element (the only kind with tasks and a selector).
Out<nlohmann::json> trainingElement(Ctx& ctx);

/// An integer member of a stored record (0 when absent).
int64_t memberInt(const nlohmann::json& record, std::string_view name);
std::string memberText(const nlohmann::json& record, std::string_view name);

/// The ids of a reorder form ("ids[0]", "ids[1]", ...) in position order.
Out<std::vector<int64_t>> reorderIDs(const Params& form);

/// Gives `ids` the positions 0, 1, ... among the children of `parent`;
/// every id must be a child of that kind and appear once.
Out<nlohmann::json> applyOrder(Records& records, std::string_view kind, int64_t parent, const std::vector<int64_t>& ids,
                               std::string_view label);

/// Passes a refusal on from a reader of another result type.
template <class T>
std::unexpected<Refusal> passOn(const Out<T>& out) {
  return std::unexpected(out.error());
}

}  // namespace vantorel::sandbox::routes
