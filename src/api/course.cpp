/*
 * Turns each course operation into one HTTP request on a tenant-scoped path: reads put their
 * arguments in the query of Get, changes put theirs in the form of PostForm. Every value travels
 * as text, so integers go through one decimal helper first. Most methods hand back the platform's
 * raw answer untouched; the two publish calls pass theirs through applyID to extract a number.
 * That number is what the status and detail lookups at the end take to follow the submission.
 */
#include <fmt/format.h>

#include "api/client.hpp"
#include "support/json.hpp"

namespace vantorel::api {
namespace {

std::string decimal(int64_t v) {
  return std::to_string(v);
}

// The submission answers carry the review's apply id.
Result<int64_t> applyID(Result<RawJson> answer) {
  // A failed request is passed on with its own error, so a publish caller sees the same error as
  // from a plain PostForm.
  if (!answer) return std::unexpected(answer.error());
  auto data = json::parse(answer->view());
  if (!data) return std::unexpected(data.error());
  // Starts at 0, so that is the result when the read succeeds without storing a value; callers
  // must treat 0 as no id. For {"apply_id":15} the result is 15.
  int64_t id = 0;
  if (auto ok = json::read(*data, "apply_id", id); !ok) return std::unexpected(ok.error());
  return id;
}

}  // namespace

Result<RawJson> Client::CourseList(int64_t page, int64_t pageSize, const std::string& name, std::optional<int64_t> type,
                                   std::optional<int64_t> cooperation, const std::vector<int64_t>& creatorIDs) const {
  Params query{{"page", decimal(page)}, {"page_size", decimal(pageSize)}};
  if (!name.empty()) query["name"] = name;
  // Presence decides here, not the value: a type of 0 is still sent as type=0, and only an unset
  // optional leaves the filter out. The same holds for cooperation.
  if (type) query["type"] = decimal(*type);
  if (cooperation) query["cooperation"] = decimal(*cooperation);
  // The whole list becomes one query value, so the ids 3 and 7 travel as the single text [3,7]
  // rather than as a repeated parameter. Without the emptiness test, no creators would be sent as
  // the filter [].
  if (!creatorIDs.empty()) query["creator_ids"] = json::marshal(nlohmann::json(creatorIDs));
  return Get(fmt::format("{}/tenant/{}/course/list", baseApi_, tenantUUID_), query);
}

Result<RawJson> Client::CourseAuthorList(int64_t page, int64_t pageSize, const std::string& name) const {
  Params query{{"page", decimal(page)}, {"page_size", decimal(pageSize)}};
  if (!name.empty()) query["name"] = name;
  return Get(fmt::format("{}/tenant/{}/course/author/list", baseApi_, tenantUUID_), query);
}

Result<RawJson> Client::CourseGet(int64_t courseID) const {
  return Get(fmt::format("{}/tenant/{}/course/{}/detail", baseApi_, tenantUUID_, courseID));
}

Result<RawJson> Client::CourseCreate(const std::string& name, int64_t type, const std::string& description,
                                     std::optional<int64_t> period) const {
  // Name and type go out even when empty or 0, unlike the optional members below and unlike the
  // name in CourseUpdate.
  Params form{{"name", name}, {"type", decimal(type)}};
  if (!description.empty()) form["description"] = description;
  if (period) form["period"] = decimal(*period);
  return PostForm(fmt::format("{}/tenant/{}/course/create", baseApi_, tenantUUID_), form);
}

Result<RawJson> Client::CourseUpdate(int64_t courseID, const std::string& name, const std::string& description,
                                     const std::string& poster, std::optional<int64_t> period) const {
  // Starts empty so that just the changed members travel. An empty text means "leave alone", so a
  // stored description or poster cannot be blanked through this call, while a period of 0 is sent.
  // With nothing to change, the request still goes out with an empty body.
  Params form;
  if (!name.empty()) form["name"] = name;
  if (!description.empty()) form["description"] = description;
  if (!poster.empty()) form["poster"] = poster;
  if (period) form["period"] = decimal(*period);
  return PostForm(fmt::format("{}/tenant/{}/course/{}/edit", baseApi_, tenantUUID_, courseID), form);
}

Result<RawJson> Client::CourseDelete(int64_t courseID) const {
  return PostForm(fmt::format("{}/tenant/{}/course/{}/delete", baseApi_, tenantUUID_, courseID));
}

Result<RawJson> Client::CourseIntroduceEdit(int64_t courseID, const std::string& introduce) const {
  // The double braces make an object with one member, not an array. The text Hi becomes
  // {"json":"Hi"}, and that encoded text is the value of the introduce form field.
  nlohmann::json wrapped = {{"json", introduce}};
  return PostForm(fmt::format("{}/tenant/{}/course/{}/introduce/edit", baseApi_, tenantUUID_, courseID),
                  {{"introduce", json::marshal(wrapped)}});
}

// Name and description are sent even when empty, so the form has the same four fields on each
// submission.
Result<int64_t> Client::CoursePublish(int64_t courseID, const std::string& name, const std::string& description,
                                      int64_t pubLevel, int64_t versionType) const {
  return applyID(PostForm(fmt::format("{}/tenant/{}/course/{}/publish", baseApi_, tenantUUID_, courseID),
                          {{"name", name},
                           {"description", description},
                           {"pub_level", decimal(pubLevel)},
                           {"version_type", decimal(versionType)}}));
}

Result<int64_t> Client::CoursePublishVersion(int64_t courseID, int64_t marketCourseID, const std::string& name,
                                             const std::string& description, int64_t pubLevel,
                                             int64_t versionType) const {
  // Two different ids are involved: courseID selects the course in the path, while marketCourseID
  // travels in the form. Both are int64_t, so the compiler will not notice swapped arguments.
  return applyID(PostForm(fmt::format("{}/tenant/{}/course/{}/publish/version", baseApi_, tenantUUID_, courseID),
                          {{"market_course_id", decimal(marketCourseID)},
                           {"name", name},
                           {"description", description},
                           {"pub_level", decimal(pubLevel)},
                           {"version_type", decimal(versionType)}}));
}

// Inside this method applyID is the parameter, which hides the helper function of the same name.
// It is the number returned by a publish call.
Result<RawJson> Client::CoursePublishStatus(int64_t applyID) const {
  return Get(fmt::format("{}/tenant/{}/market/apply/{}/status", baseApi_, tenantUUID_, applyID));
}

Result<RawJson> Client::CoursePublishDetail(int64_t applyID) const {
  return Get(fmt::format("{}/tenant/{}/market/apply/{}/detail", baseApi_, tenantUUID_, applyID));
}

}  // namespace vantorel::api
