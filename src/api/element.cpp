/*
 * Covers the life of a content element: list, read, create, edit and delete, plus a helper that
 * digs the new id out of a creation answer. Create and edit post JSON bodies, in which ids stay
 * numbers; listing uses query text and deletion an empty form post.
 */
#include "api/element.hpp"

#include <fmt/format.h>

#include "api/client.hpp"
#include "support/json.hpp"

namespace vantorel::api {

Result<RawJson> Client::ElementList(int64_t courseID, int64_t scenarioID, int64_t page, int64_t pageSize) const {
  return Get(fmt::format("{}/tenant/{}/element/list", baseApi_, tenantUUID_),
             {{"scenario_id", std::to_string(scenarioID)},
              {"course_id", std::to_string(courseID)},
              {"page", std::to_string(page)},
              {"page_size", std::to_string(pageSize)}});
}

Result<RawJson> Client::ElementGet(int64_t elementID) const {
  return Get(fmt::format("{}/tenant/{}/element/{}/detail", baseApi_, tenantUUID_, elementID));
}

Result<RawJson> Client::ElementInit(int64_t scenarioID, const std::string& type, const std::string& name,
                                    const std::string& content) const {
  nlohmann::json body = {{"scenario_id", scenarioID}, {"type", type}, {"name", name}};
  // The content is stored as a string and not parsed, so {"a":1} reaches the platform as quoted,
  // escaped text rather than as a nested object.
  if (!content.empty()) body["content"] = content;
  return PostJSON(fmt::format("{}/tenant/{}/element/init_create", baseApi_, tenantUUID_), body);
}

Result<RawJson> Client::ElementUpdate(int64_t elementID, const std::string& type, const std::string& name,
                                      int64_t scenarioID, const std::optional<std::string>& content) const {
  // A default-constructed json value is null; starting from an object makes an edit with nothing
  // set encode as {} instead.
  nlohmann::json body = nlohmann::json::object();
  if (!name.empty()) body["name"] = name;
  if (scenarioID > 0) body["scenario_id"] = scenarioID;
  // Tests presence, not emptiness, so a caller can send an empty content on purpose, which the
  // name above does not allow.
  if (content) body["content"] = *content;
  // The type is a path segment in both forms; training with id 7 ends in /element/training/7/edit
  // under the v2 prefix.
  const std::string url =
      type == "training" ? fmt::format("{}/v2/tenant/{}/element/{}/{}/edit", baseApi_, tenantUUID_, type, elementID)
                         : fmt::format("{}/tenant/{}/element/{}/{}/edit", baseApi_, tenantUUID_, type, elementID);
  return PostJSON(url, body);
}

Result<RawJson> Client::ElementDelete(int64_t elementID) const {
  return PostForm(fmt::format("{}/tenant/{}/element/{}/delete", baseApi_, tenantUUID_, elementID));
}

// Reads in two steps, first the element member, then the id inside it: {"element":{"id":42}} gives
// 42. Every failure collapses to 0, so callers cannot tell a malformed answer from a missing id.
int64_t extractElementID(std::string_view raw) {
  auto answer = json::parse(raw);
  if (!answer) return 0;
  nlohmann::json element;
  if (!json::read(*answer, "element", element)) return 0;
  int64_t id = 0;
  if (!json::read(element, "id", id)) return 0;
  return id;
}

}  // namespace vantorel::api
