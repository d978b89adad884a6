/*
 * Posts the edit of a video element as JSON, with the scenario id as a number and the optional
 * texts as strings; an empty text is omitted, not cleared.
 */
#include <fmt/format.h>

#include "api/client.hpp"

namespace vantorel::api {

Result<RawJson> Client::VideoEdit(int64_t elementID, int64_t scenarioID, const std::string& content,
                                  const std::string& mainPoints) const {
  nlohmann::json body = {{"scenario_id", scenarioID}};
  if (!content.empty()) body["content"] = content;
  if (!mainPoints.empty()) body["main_points"] = mainPoints;
  return PostJSON(fmt::format("{}/tenant/{}/element/video/{}/edit", baseApi_, tenantUUID_, elementID), body);
}

}  // namespace vantorel::api
