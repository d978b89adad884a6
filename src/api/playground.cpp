/*
 * Wraps the playground, detection and deduction endpoints, one request per method. Ids are turned
 * into text because query values are text, and the answer of Get, PostForm or PostJSON is returned
 * as it comes. The paths are built from the base address without a tenant UUID. The two playground
 * payload methods also hold a redaction scope while their request runs, because the `content` they
 * receive is signed.
 */
#include <fmt/format.h>

#include "api/client.hpp"
#include "support/gofmt.hpp"
#include "support/redact.hpp"

namespace vantorel::api {

Result<RawJson> Client::PlaygroundInit(int64_t businessID, int64_t contentID, const std::string& businessType) const {
  return Get(fmt::format("{}/v2/playground/", baseApi_), {{"extra", ""},
                                                          {"business_id", std::to_string(businessID)},
                                                          {"content_id", std::to_string(contentID)},
                                                          {"business_type", businessType}});
}

Result<RawJson> Client::PlaygroundCatalog(const std::string& businessType, int64_t businessID,
                                          const std::string& clientVersion) const {
  return Get(fmt::format("{}/v2/playground/vr/catalog", baseApi_), {{"business_type", businessType},
                                                                    {"business_id", std::to_string(businessID)},
                                                                    {"client_version", clientVersion}});
}

// The caller chooses the fields; they go out as a form, not as JSON or a query string.
Result<RawJson> Client::PlaygroundHeartbeat(const Params& params) const {
  return PostForm(fmt::format("{}/v2/playground/heartbeat", baseApi_), params);
}

// The ids are sent even when zero: an elementID of 0 becomes element_id=0 and is not dropped from
// the query.
Result<RawJson> Client::PlaygroundResourceList(const std::string& businessType, int64_t businessID, int64_t elementID,
                                               int64_t courseID, int64_t scenarioID) const {
  return Get(fmt::format("{}/v2/playground/vr/content/resource/list", baseApi_),
             {{"business_type", businessType},
              {"business_id", std::to_string(businessID)},
              {"element_id", std::to_string(elementID)},
              {"course_id", std::to_string(courseID)},
              {"scenario_id", std::to_string(scenarioID)}});
}

Result<RawJson> Client::PlaygroundTaskList(const std::string& uuid) const {
  return Get(fmt::format("{}/v2/playground/task/list", baseApi_), {{"uuid", uuid}});
}

Result<RawJson> Client::PlaygroundVPayload(const std::string& uuid) const {
  // Escaped so that a "/", "?" or "#" in the value cannot reach another
  // endpoint; real UUIDs pass unchanged.
  const redact::SecretNamesScope signedContent{"content"};
  // The scope above is a named local, so it lives until Get has returned; an unnamed temporary
  // would end before the request starts. With escaping, "a/b" becomes "a%2Fb" and stays one path
  // segment.
  return Get(fmt::format("{}/v2/playground/{}/vr/payload", baseApi_, gofmt::pathEscape(uuid)));
}

// Differs from PlaygroundVPayload in naming the resources by query parameters instead of a UUID in
// the path. contentResourceIDs is one prepared string and is neither split nor checked here.
Result<RawJson> Client::PlaygroundPayload(const std::string& businessType, int64_t businessID,
                                          const std::string& contentResourceIDs, bool useSaved,
                                          int64_t savedImageID) const {
  Params query{{"business_type", businessType},
               {"business_id", std::to_string(businessID)},
               {"content_resource_ids", contentResourceIDs}};
  // savedImageID counts only together with useSaved: (true, 42) adds use_saved=1 and
  // saved_image_id=42, while (false, 42) adds neither and the 42 is ignored.
  if (useSaved) {
    query.emplace("use_saved", "1");
    query.emplace("saved_image_id", std::to_string(savedImageID));
  }
  // The answer's `content` is a signed document granting the resources.
  const redact::SecretNamesScope signedContent{"content"};
  return Get(fmt::format("{}/v2/playground/vr/payload", baseApi_), query);
}

Result<RawJson> Client::WsPayload(const Params& params) const {
  return Get(fmt::format("{}/common/ws/payload", baseApi_), params);
}

// Fetches by GET, so the user's input travels in the query string; DetectSave, by contrast, posts
// a JSON body.
Result<RawJson> Client::DetectPayload(const std::string& uuid, int64_t conditionID,
                                      const std::string& userInput) const {
  return Get(fmt::format("{}/v2/playground/detect/payload", baseApi_),
             {{"uuid", uuid}, {"condition_id", std::to_string(conditionID)}, {"user_input", userInput}});
}

// The caller's document is the whole body; no field is added or checked on the way.
Result<RawJson> Client::DetectSave(const nlohmann::json& result) const {
  return PostJSON(fmt::format("{}/v2/playground/detect/save", baseApi_), result);
}

// page and pageSize go out as given, with no default and no range check, so the caller settles
// both.
Result<RawJson> Client::DetectSubmitLog(const std::string& uuid, int64_t conditionID, int64_t page,
                                        int64_t pageSize) const {
  return Get(fmt::format("{}/v2/playground/detect/submitlog", baseApi_), {{"uuid", uuid},
                                                                          {"condition_id", std::to_string(conditionID)},
                                                                          {"page", std::to_string(page)},
                                                                          {"page_size", std::to_string(pageSize)}});
}

Result<RawJson> Client::DeductionConfig(const Params& params) const {
  return Get(fmt::format("{}/deduction/config", baseApi_), params);
}

// Posts its parameters as form fields, where DeductionConfig sends the same type of map as a query
// string.
Result<RawJson> Client::DeductionCert(const Params& params) const {
  return PostForm(fmt::format("{}/deduction/cert", baseApi_), params);
}

}  // namespace vantorel::api
