// Scenarios (小节) of a chapter, their editing lock and previews.
#include <fmt/format.h>

#include "sandbox/routes/common.hpp"
#include "sandbox/routes/routes.hpp"

namespace vantorel::sandbox::routes {
namespace {

constexpr std::string_view kLabel = "小节";

Out<nlohmann::json> list(Ctx& ctx) {
  auto chapterID = requireInt(ctx.query(), "chapter_id");
  if (!chapterID) return std::unexpected(chapterID.error());
  // The chapter is looked up first so that an unknown chapter_id is reported as an error instead
  // of looking like a chapter without scenarios.
  auto chapter = mustGet(ctx.records, kind::kChapter, *chapterID, "章节");
  if (!chapter) return chapter;
  return listOf(ctx.records.list(kind::kScenario, *chapterID));
}

Out<nlohmann::json> get(Ctx& ctx) { return mustGet(ctx.records, kind::kScenario, ctx.id("scenario"), kLabel); }

Out<nlohmann::json> create(Ctx& ctx) {
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto name = requireText(*form, "name");
  if (!name) return std::unexpected(name.error());
  auto chapterID = requireInt(*form, "chapter_id");
  if (!chapterID) return std::unexpected(chapterID.error());
  auto type = requireInt(*form, "type");
  if (!type) return std::unexpected(type.error());
  // optionalInt wraps an optional in a result: the outer test catches a value it rejects, and an
  // absent field arrives as an empty optional. So -5 is refused below, while a missing duration
  // counts as 0 and is stored as 0.
  auto duration = optionalInt(*form, "duration");
  if (!duration) return std::unexpected(duration.error());
  auto order = optionalInt(*form, "listorder_id");
  if (!order) return std::unexpected(order.error());
  if (duration->value_or(0) < 0) return badRequest("时长不能为负数");
  auto chapter = mustGet(ctx.records, kind::kChapter, *chapterID, "章节");
  if (!chapter) return chapter;
  // course_id is copied from the chapter just fetched, not read from the form, so a new scenario
  // starts out agreeing with its parent. preview later copies it on to the classroom. A new
  // scenario starts unlocked.
  nlohmann::json scenario = {{"name", *name},
                             {"type", *type},
                             {"chapter_id", *chapterID},
                             {"course_id", memberInt(*chapter, "course_id")},
                             {"description", textOr(*form, "description")},
                             {"duration", duration->value_or(0)},
                             {"locked", false},
                             {"lock_user_id", 0}};
  // The first star opens the result, the second the optional. Without a given position the member
  // is left out of the record passed to insert.
  if (*order) scenario["listorder_id"] = **order;
  return ctx.records.insert(kind::kScenario, *chapterID, std::move(scenario));
}

Out<nlohmann::json> update(Ctx& ctx) {
  auto scenario = mustGet(ctx.records, kind::kScenario, ctx.id("scenario"), kLabel);
  if (!scenario) return scenario;
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto duration = optionalInt(*form, "duration");
  if (!duration) return std::unexpected(duration.error());
  if (duration->value_or(0) < 0) return badRequest("时长不能为负数");
  // This is a partial edit: a text field that is absent or empty leaves the stored text as it was.
  // Duration differs, because its test below asks whether the field was given, so an explicit 0
  // does overwrite.
  for (const char* key : {"name", "description"}) {
    if (auto it = form->find(key); it != form->end() && !it->second.empty()) (*scenario)[key] = it->second;
  }
  if (*duration) (*scenario)["duration"] = **duration;
  ctx.records.put(kind::kScenario, *scenario);
  // The record is read back so the reply shows what the store now holds; the edited copy serves
  // only if that read finds nothing.
  return ctx.records.get(kind::kScenario, ctx.id("scenario")).value_or(*scenario);
}

Out<nlohmann::json> remove(Ctx& ctx) {
  auto scenario = mustGet(ctx.records, kind::kScenario, ctx.id("scenario"), kLabel);
  if (!scenario) return scenario;
  // removeTree takes an id without a kind, so the lookup above is what confirms that the id
  // belongs to a scenario before anything is removed.
  ctx.records.removeTree(ctx.id("scenario"));
  return nlohmann::json{{"id", ctx.id("scenario")}};
}

Out<nlohmann::json> reorder(Ctx& ctx) {
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto chapterID = requireInt(*form, "chapter_id");
  if (!chapterID) return std::unexpected(chapterID.error());
  auto chapter = mustGet(ctx.records, kind::kChapter, *chapterID, "章节");
  if (!chapter) return chapter;
  auto ids = reorderIDs(*form);
  if (!ids) return std::unexpected(ids.error());
  // The chapter id goes along with the kind, so the order is applied within the chapter that was
  // just checked.
  return applyOrder(ctx.records, kind::kScenario, *chapterID, *ids, kLabel);
}

// The holder is derived from the locked flag alone; the stored lock_user_id is not consulted. A
// locked scenario reports kUserID and kUserName, an unlocked one reports user 0. A record without
// the flag counts as unlocked.
nlohmann::json lockState(const nlohmann::json& scenario) {
  const bool locked = scenario.value("locked", false);
  return {{"scenario_id", memberInt(scenario, "id")},
          {"locked", locked},
          {"lock_user_id", locked ? kUserID : 0},
          {"lock_user_name", locked ? std::string(kUserName) : std::string()}};
}

// Serves both lock and unlock. The flag and the user id are written together so they stay
// consistent, and repeating a call with the same flag leaves the same state.
Out<nlohmann::json> setLock(Ctx& ctx, bool locked) {
  auto scenario = mustGet(ctx.records, kind::kScenario, ctx.id("scenario"), kLabel);
  if (!scenario) return scenario;
  (*scenario)["locked"] = locked;
  (*scenario)["lock_user_id"] = locked ? kUserID : 0;
  ctx.records.put(kind::kScenario, *scenario);
  return lockState(*scenario);
}

Out<nlohmann::json> lockStatus(Ctx& ctx) {
  auto scenario = mustGet(ctx.records, kind::kScenario, ctx.id("scenario"), kLabel);
  if (!scenario) return scenario;
  return lockState(*scenario);
}

// A preview opens a temporary classroom on the scenario.
Out<nlohmann::json> preview(Ctx& ctx) {
  auto scenario = mustGet(ctx.records, kind::kScenario, ctx.id("scenario"), kLabel);
  if (!scenario) return scenario;
  auto classroom = ctx.records.insert(kind::kClassroom, ctx.id("scenario"),
                                      {{"scenario_id", ctx.id("scenario")},
                                       {"course_id", memberInt(*scenario, "course_id")},
                                       {"temporary", true}});
  // The id exists only once insert has returned the record, so classroom_id can't be part of the
  // inserted object. It is copied afterwards, and the put makes the stored classroom match the
  // reply.
  classroom["classroom_id"] = classroom["id"];
  ctx.records.put(kind::kClassroom, classroom);
  return classroom;
}

}  // namespace

// The name inside each placeholder is the one handlers pass to ctx.id, so renaming one means
// renaming both. The lambdas fix setLock's second argument to give it a handler's signature.
std::vector<Route> scenarioRoutes() {
  const std::string base = "/api/tenant/{tenant}/scenario";
  return {
      {"GET", base + "/list", list},
      {"GET", base + "/{#scenario}/detail", get},
      {"POST", base + "/create", create},
      {"POST", base + "/{#scenario}/edit", update},
      {"POST", base + "/{#scenario}/delete", remove},
      {"POST", base + "/listorder", reorder},
      {"POST", base + "/{#scenario}/lock", [](Ctx& ctx) { return setLock(ctx, true); }},
      {"POST", base + "/{#scenario}/unlock", [](Ctx& ctx) { return setLock(ctx, false); }},
      {"GET", base + "/{#scenario}/lock/status", lockStatus},
      {"POST", base + "/{#scenario}/preview", preview},
  };
}

}  // namespace vantorel::sandbox::routes
