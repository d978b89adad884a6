/*
 * Builds the tenant-scoped scenario requests of the platform client. Each method formats its
 * address from baseApi_ and tenantUUID_, then makes one call: Get for reads, PostForm for changes.
 * The raw answer or error comes back unread, and nothing is kept between calls. Edits and deletes
 * therefore do not consult the lock calls; a caller that wants that order has to keep it.
 */
#include <fmt/format.h>

#include "api/client.hpp"
#include "api/reorder.hpp"

namespace vantorel::api {

Result<RawJson> Client::ScenarioList(int64_t chapterID) const {
  return Get(fmt::format("{}/tenant/{}/scenario/list", baseApi_, tenantUUID_),
             {{"chapter_id", std::to_string(chapterID)}});
}

Result<RawJson> Client::ScenarioGet(int64_t scenarioID) const {
  return Get(fmt::format("{}/tenant/{}/scenario/{}/detail", baseApi_, tenantUUID_, scenarioID));
}

Result<RawJson> Client::ScenarioCreate(const std::string& name, int64_t chapterID, const std::string& description,
                                       std::optional<int64_t> duration, std::optional<int64_t> listorderID) const {
  // The type is fixed at "1". These three fields travel even when the name is empty.
  Params form{{"type", "1"}, {"name", name}, {"chapter_id", std::to_string(chapterID)}};
  if (!description.empty()) form["description"] = description;
  if (duration) form["duration"] = std::to_string(*duration);
  // Only an unset optional leaves the field out; a set 0 is sent as "0".
  if (listorderID) form["listorder_id"] = std::to_string(*listorderID);
  return PostForm(fmt::format("{}/tenant/{}/scenario/create", baseApi_, tenantUUID_), form);
}

Result<RawJson> Client::ScenarioUpdate(int64_t scenarioID, const std::string& name, const std::string& description,
                                       std::optional<int64_t> duration) const {
  // Collects just the fields to change. An empty name or description means "not given", so this
  // call cannot blank either one. With nothing given, the POST still goes out with an empty form.
  Params form;
  if (!name.empty()) form["name"] = name;
  if (!description.empty()) form["description"] = description;
  if (duration) form["duration"] = std::to_string(*duration);
  return PostForm(fmt::format("{}/tenant/{}/scenario/{}/edit", baseApi_, tenantUUID_, scenarioID), form);
}

Result<RawJson> Client::ScenarioDelete(int64_t scenarioID) const {
  return PostForm(fmt::format("{}/tenant/{}/scenario/{}/delete", baseApi_, tenantUUID_, scenarioID));
}

Result<RawJson> Client::ScenarioReorder(int64_t chapterID, const std::vector<int64_t>& ids) const {
  // The ids are handed on in the caller's order, with the parent's field name and id.
  return PostForm(fmt::format("{}/tenant/{}/scenario/listorder", baseApi_, tenantUUID_),
                  reorderForm("chapter_id", chapterID, ids));
}

Result<RawJson> Client::ScenarioLock(int64_t scenarioID) const {
  return PostForm(fmt::format("{}/tenant/{}/scenario/{}/lock", baseApi_, tenantUUID_, scenarioID));
}

Result<RawJson> Client::ScenarioUnlock(int64_t scenarioID) const {
  return PostForm(fmt::format("{}/tenant/{}/scenario/{}/unlock", baseApi_, tenantUUID_, scenarioID));
}

Result<RawJson> Client::ScenarioLockStatus(int64_t scenarioID) const {
  return Get(fmt::format("{}/tenant/{}/scenario/{}/lock/status", baseApi_, tenantUUID_, scenarioID));
}

Result<RawJson> Client::ScenarioPreview(int64_t scenarioID) const {
  return PostForm(fmt::format("{}/tenant/{}/scenario/{}/preview", baseApi_, tenantUUID_, scenarioID));
}

}  // namespace vantorel::api
