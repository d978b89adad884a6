/*
 * Lists, creates, edits, deletes and reorders the chapters of a course under the tenant's path.
 * Reading goes through Get and changes through PostForm, which both return the envelope's data or
 * a failure. Ids travel as decimal text in the parameters or as part of the path.
 */
#include <fmt/format.h>

#include "api/client.hpp"
#include "api/reorder.hpp"

namespace vantorel::api {

Result<RawJson> Client::ChapterList(int64_t courseID) const {
  return Get(fmt::format("{}/tenant/{}/chapter/list", baseApi_, tenantUUID_),
             {{"course_id", std::to_string(courseID)}});
}

Result<RawJson> Client::ChapterCreate(const std::string& name, int64_t courseID,
                                      std::optional<int64_t> listorderID) const {
  Params form{{"name", name}, {"course_id", std::to_string(courseID)}};
  // The member is left out when no position was given; an explicit 0 is still sent, as "0".
  if (listorderID) form["listorder_id"] = std::to_string(*listorderID);
  return PostForm(fmt::format("{}/tenant/{}/chapter/create", baseApi_, tenantUUID_), form);
}

Result<RawJson> Client::ChapterUpdate(int64_t chapterID, const std::string& name, int64_t courseID) const {
  return PostForm(fmt::format("{}/tenant/{}/chapter/{}/edit", baseApi_, tenantUUID_, chapterID),
                  {{"name", name}, {"course_id", std::to_string(courseID)}});
}

Result<RawJson> Client::ChapterDelete(int64_t chapterID) const {
  return PostForm(fmt::format("{}/tenant/{}/chapter/{}/delete", baseApi_, tenantUUID_, chapterID));
}

// Sends the course together with the ids in the caller's order, laid out by reorderForm.
Result<RawJson> Client::ChapterReorder(int64_t courseID, const std::vector<int64_t>& ids) const {
  return PostForm(fmt::format("{}/tenant/{}/chapter/listorder", baseApi_, tenantUUID_),
                  reorderForm("course_id", courseID, ids));
}

}  // namespace vantorel::api
