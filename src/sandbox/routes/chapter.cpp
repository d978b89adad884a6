// Chapters of a course. The list nests each chapter's scenarios and their
// elements, the whole outline of the course in one answer.
#include <fmt/format.h>

#include "sandbox/routes/common.hpp"
#include "sandbox/routes/routes.hpp"

namespace vantorel::sandbox::routes {
namespace {

constexpr std::string_view kLabel = "章节";

// Walks three levels with one query per parent: a course with 3 chapters of 4 scenarios each costs
// 1 + 3 + 12 = 16 list calls. An unknown course is a 404, while a course without chapters gives an
// empty list.
Out<nlohmann::json> list(Ctx& ctx) {
  auto courseID = requireInt(ctx.query(), "course_id");
  if (!courseID) return std::unexpected(courseID.error());
  auto course = mustGet(ctx.records, kind::kCourse, *courseID, "课程");
  if (!course) return course;
  auto chapters = ctx.records.list(kind::kChapter, *courseID);
  // The nested members are added to the copies fetched for this answer. Nothing is put back, so
  // stored chapters do not carry their scenarios.
  for (auto& chapter : chapters) {
    auto scenarios = ctx.records.list(kind::kScenario, memberInt(chapter, "id"));
    for (auto& scenario : scenarios) {
      nlohmann::json elements = nlohmann::json::array();
      for (auto& element : ctx.records.list(kind::kElement, memberInt(scenario, "id"))) elements.push_back(element);
      scenario["elements"] = std::move(elements);
    }
    chapter["scenarios"] = nlohmann::json(scenarios);
  }
  return listOf(std::move(chapters));
}

Out<nlohmann::json> create(Ctx& ctx) {
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto name = requireText(*form, "name");
  if (!name) return std::unexpected(name.error());
  auto courseID = requireInt(*form, "course_id");
  if (!courseID) return std::unexpected(courseID.error());
  auto order = optionalInt(*form, "listorder_id");
  if (!order) return std::unexpected(order.error());
  // Looked up after the form has been read, so a malformed form is reported before an unknown
  // course.
  auto course = mustGet(ctx.records, kind::kCourse, *courseID, "课程");
  if (!course) return course;
  nlohmann::json chapter = {{"name", *name}, {"course_id", *courseID}};
  // The first star unwraps the result, the second the optional inside it. The member is left out
  // when the form gives no position, so an absent position stays distinct from position 0.
  if (*order) chapter["listorder_id"] = **order;
  return ctx.records.insert(kind::kChapter, *courseID, std::move(chapter));
}

Out<nlohmann::json> update(Ctx& ctx) {
  auto chapter = mustGet(ctx.records, kind::kChapter, ctx.id("chapter"), kLabel);
  if (!chapter) return chapter;
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto name = requireText(*form, "name");
  if (!name) return std::unexpected(name.error());
  auto courseID = requireInt(*form, "course_id");
  if (!courseID) return std::unexpected(courseID.error());
  // The course_id of the form serves as a check against the stored one and is never written, so an
  // edit cannot move a chapter to another course.
  if (*courseID != memberInt(*chapter, "course_id")) {
    return badRequest(fmt::format("章节 {} 不属于课程 {}", ctx.id("chapter"), *courseID));
  }
  (*chapter)["name"] = *name;
  ctx.records.put(kind::kChapter, *chapter);
  // Read again so that the answer shows the record as the store now holds it; the local copy
  // stands in if the record is gone by then.
  return ctx.records.get(kind::kChapter, ctx.id("chapter")).value_or(*chapter);
}

Out<nlohmann::json> remove(Ctx& ctx) {
  auto chapter = mustGet(ctx.records, kind::kChapter, ctx.id("chapter"), kLabel);
  if (!chapter) return chapter;
  // removeTree receives an id without a kind. The lookup above is what makes sure that the id
  // belongs to a chapter and not to a course or an element.
  ctx.records.removeTree(ctx.id("chapter"));
  return nlohmann::json{{"id", ctx.id("chapter")}};
}

Out<nlohmann::json> reorder(Ctx& ctx) {
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto courseID = requireInt(*form, "course_id");
  if (!courseID) return std::unexpected(courseID.error());
  auto course = mustGet(ctx.records, kind::kCourse, *courseID, "课程");
  if (!course) return course;
  // Reads the form's ids into position order; whether they are chapters of this course is checked
  // in applyOrder.
  auto ids = reorderIDs(*form);
  if (!ids) return std::unexpected(ids.error());
  return applyOrder(ctx.records, kind::kChapter, *courseID, *ids, kLabel);
}

}  // namespace

std::vector<Route> chapterRoutes() {
  const std::string base = "/api/tenant/{tenant}/chapter";
  return {
      {"GET", base + "/list", list},
      {"POST", base + "/create", create},
      {"POST", base + "/{#chapter}/edit", update},
      {"POST", base + "/{#chapter}/delete", remove},
      {"POST", base + "/listorder", reorder},
  };
}

}  // namespace vantorel::sandbox::routes
