/*
 * Builds the requests for the tasks of a training element and for the conditions of a task. Every
 * address starts from baseApi_ and tenantUUID_ and narrows by element, task and condition id.
 * Creates, edits and reordering post JSON, deletes post a form without fields, and reads use Get.
 * Create and edit share one body builder, so a task has the same shape in both.
 */
#include <fmt/format.h>

#include "api/client.hpp"

namespace vantorel::api {
namespace {

// Name, layer and listorder_id are written whatever their value, so an edit meant for one field
// must still carry the wanted values of these three. Description and analysis are left out when
// empty, so an edit cannot blank them.
nlohmann::ordered_json taskBody(const Client::TaskRequest& task) {
  nlohmann::ordered_json body = {{"name", task.name}, {"layer", task.layer}, {"listorder_id", task.listorderID}};
  if (!task.description.empty()) body["description"] = task.description;
  if (!task.analysis.empty()) body["analysis"] = task.analysis;
  return body;
}

}  // namespace

Result<RawJson> Client::TaskCreate(int64_t elementID, const TaskRequest& task) const {
  return PostJSON(fmt::format("{}/v2/tenant/{}/element/training/{}/task/create", baseApi_, tenantUUID_, elementID),
                  taskBody(task));
}

Result<RawJson> Client::TaskList(int64_t elementID) const {
  return Get(fmt::format("{}/v2/tenant/{}/element/training/{}/task/list", baseApi_, tenantUUID_, elementID));
}

Result<RawJson> Client::TaskGet(int64_t elementID, int64_t taskID) const {
  return Get(
      fmt::format("{}/v2/tenant/{}/element/training/{}/task/{}/detail", baseApi_, tenantUUID_, elementID, taskID));
}

Result<RawJson> Client::TaskUpdate(int64_t elementID, int64_t taskID, const TaskRequest& task) const {
  return PostJSON(
      fmt::format("{}/v2/tenant/{}/element/training/{}/task/{}/edit", baseApi_, tenantUUID_, elementID, taskID),
      taskBody(task));
}

Result<RawJson> Client::TaskDelete(int64_t elementID, int64_t taskID) const {
  return PostForm(
      fmt::format("{}/v2/tenant/{}/element/training/{}/task/{}/delete", baseApi_, tenantUUID_, elementID, taskID));
}

Result<RawJson> Client::TaskReorder(int64_t elementID, const std::vector<int64_t>& taskIDs) const {
  // Made an array explicitly: with no ids the body holds [] and not null.
  auto order = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < taskIDs.size(); ++i) {
    // The index becomes the position: ids {7, 3} give 7 listorder_id 0 and 3 listorder_id 1. Every
    // entry is sent with layer 0, whatever layer the task had.
    order.push_back({{"id", taskIDs[i]}, {"layer", 0}, {"listorder_id", static_cast<int64_t>(i)}});
  }
  nlohmann::ordered_json body = {{"order", std::move(order)}};
  return PostJSON(fmt::format("{}/v2/tenant/{}/element/training/{}/task/listorder", baseApi_, tenantUUID_, elementID),
                  body);
}

// The caller's JSON is posted unchanged; no member is checked or added here.
Result<RawJson> Client::TaskConditionCreate(int64_t elementID, int64_t taskID, const nlohmann::json& body) const {
  return PostJSON(fmt::format("{}/v2/tenant/{}/element/training/{}/task/{}/condition/create", baseApi_, tenantUUID_,
                              elementID, taskID),
                  body);
}

Result<RawJson> Client::TaskConditionUpdate(int64_t elementID, int64_t taskID, int64_t conditionID,
                                            const nlohmann::json& body) const {
  return PostJSON(fmt::format("{}/v2/tenant/{}/element/training/{}/task/{}/condition/{}/edit", baseApi_, tenantUUID_,
                              elementID, taskID, conditionID),
                  body);
}

Result<RawJson> Client::TaskConditionDelete(int64_t elementID, int64_t taskID, int64_t conditionID) const {
  return PostForm(fmt::format("{}/v2/tenant/{}/element/training/{}/task/{}/condition/{}/delete", baseApi_, tenantUUID_,
                              elementID, taskID, conditionID));
}

}  // namespace vantorel::api
