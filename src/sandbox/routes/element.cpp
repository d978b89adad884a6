// Content elements of a scenario.
#include <fmt/format.h>

#include <array>

#include "sandbox/content_rules.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/routes.hpp"

namespace vantorel::sandbox::routes {
namespace {

constexpr std::string_view kLabel = "内容元素";
// The array size is written out, so a new type needs a larger number here as well as its name in
// the refusal text of init.
constexpr std::array<std::string_view, 6> kTypes = {"training", "test_paper", "full_slide",
                                                    "learn_material", "video", "creative"};

// Compares exactly, so Video is not accepted for video.
bool knownType(std::string_view type) {
  for (auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

// Empty content passes unchecked, which lets an element be created first and filled by a later
// edit. Otherwise the rules for the type decide, and their message is wrapped into a 400 refusal
// that names the type.
Out<void> contentAllowed(std::string_view type, const std::string& content) {
  if (content.empty()) return {};
  if (auto ok = checkElementContent(type, content); !ok) {
    return badRequest(fmt::format("{} content 校验失败: {}", type, ok.error().text));
  }
  return {};
}

Out<nlohmann::json> list(Ctx& ctx) {
  auto courseID = requireInt(ctx.query(), "course_id");
  if (!courseID) return std::unexpected(courseID.error());
  auto scenarioID = requireInt(ctx.query(), "scenario_id");
  if (!scenarioID) return std::unexpected(scenarioID.error());
  auto scenario = mustGet(ctx.records, kind::kScenario, *scenarioID, "小节");
  if (!scenario) return scenario;
  // The scenario alone would be enough to find the elements. The course is compared as well, so
  // that a mismatched pair is refused and not answered with another course's content.
  if (memberInt(*scenario, "course_id") != *courseID) {
    return notFound(fmt::format("小节 {} 不属于课程 {}", *scenarioID, *courseID));
  }
  auto window = pageWindow(ctx.query(), 20);
  if (!window) return std::unexpected(window.error());
  auto page = ctx.records.page(RecordQuery(kind::kElement).below(*scenarioID), window->offset, window->limit);
  return pageJson(std::move(page.items), page.total);
}

Out<nlohmann::json> get(Ctx& ctx) { return mustGet(ctx.records, kind::kElement, ctx.id("element"), kLabel); }

// Works in two passes over the body: first members of the wrong type are refused, then missing
// ones. The scenario is looked up and the content checked before the insert, so a refusal leaves
// no half-made element behind.
Out<nlohmann::json> init(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto scenarioID = jsonInt(*body, "scenario_id");
  if (!scenarioID) return std::unexpected(scenarioID.error());
  auto type = jsonText(*body, "type");
  if (!type) return std::unexpected(type.error());
  auto name = jsonText(*body, "name");
  if (!name) return std::unexpected(name.error());
  auto content = jsonText(*body, "content");
  if (!content) return std::unexpected(content.error());
  // Tests for absence, not for zero: a given 0 goes on to the scenario lookup.
  if (!*scenarioID) return badRequest("缺少参数 scenario_id");
  if (!*type || !knownType(**type)) {
    return badRequest(fmt::format("参数 type 必须是 training、test_paper、full_slide、learn_material、video 或 creative 之一"));
  }
  if (!*name || (*name)->empty()) return badRequest("缺少参数 name");
  auto scenario = mustGet(ctx.records, kind::kScenario, **scenarioID, "小节");
  if (!scenario) return scenario;
  const std::string text = content->value_or("");
  if (auto ok = contentAllowed(**type, text); !ok) return std::unexpected(ok.error());
  // The chapter and course ids are copied from the scenario, not taken from the client. They
  // repeat what the scenario knows, so update has to refresh them when the element moves.
  nlohmann::json element = {{"scenario_id", **scenarioID},
                            {"chapter_id", memberInt(*scenario, "chapter_id")},
                            {"course_id", memberInt(*scenario, "course_id")},
                            {"type", **type},
                            {"name", **name},
                            {"content", text},
                            {"main_points", ""},
                            {"selector", nlohmann::json::array()}};
  element = ctx.records.insert(kind::kElement, **scenarioID, std::move(element));
  return nlohmann::json{{"id", element["id"]}, {"element", element}};
}

// Training elements are edited through the v2 path, every other type
// through the plain one; the type in the path must be the element's.
Out<nlohmann::json> update(Ctx& ctx, bool v2) {
  // The edits below are made on this copy and stored by one put at the end, so a refusal halfway
  // leaves the stored element as it was.
  auto element = mustGet(ctx.records, kind::kElement, ctx.id("element"), kLabel);
  if (!element) return element;
  const std::string& type = ctx.segment("type");
  // Compared with the stored type before the path version is judged, so the next test can rely on
  // the type in the path being the real one.
  if (type != memberText(*element, "type")) {
    return badRequest(fmt::format("内容元素 {} 的类型是 {}，不是 {}", ctx.id("element"), memberText(*element, "type"), type));
  }
  // Refuses the two mixed cases: a video on the v2 path and a training element on the plain one.
  // The other two, training with v2 and video without, go on.
  if (v2 != (type == "training")) {
    return notFound(v2 ? fmt::format("{} 类型的内容元素不使用 v2 接口", type) : std::string("training 内容元素请使用 v2 接口"));
  }
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto name = jsonText(*body, "name");
  if (!name) return std::unexpected(name.error());
  auto scenarioID = jsonInt(*body, "scenario_id");
  if (!scenarioID) return std::unexpected(scenarioID.error());
  auto content = jsonText(*body, "content");
  if (!content) return std::unexpected(content.error());
  auto points = jsonText(*body, "main_points");
  if (!points) return std::unexpected(points.error());
  // An empty name is ignored, so an element cannot lose its name through an edit.
  if (*name && !(*name)->empty()) (*element)["name"] = **name;
  // An empty content leaves the stored one alone: clients send the member
  // even when they change only the name.
  if (*content && !(*content)->empty()) {
    if (auto ok = contentAllowed(type, **content); !ok) return std::unexpected(ok.error());
    (*element)["content"] = **content;
  }
  if (*points && !(*points)->empty()) (*element)["main_points"] = **points;
  // An id that is zero, negative or equal to the current one means no move. Otherwise the new
  // scenario must exist, and its chapter and course ids replace the old ones.
  if (*scenarioID && **scenarioID > 0 && **scenarioID != memberInt(*element, "scenario_id")) {
    auto scenario = mustGet(ctx.records, kind::kScenario, **scenarioID, "小节");
    if (!scenario) return scenario;
    (*element)["scenario_id"] = **scenarioID;
    (*element)["chapter_id"] = memberInt(*scenario, "chapter_id");
    (*element)["course_id"] = memberInt(*scenario, "course_id");
    // The parent link and the members are kept separately: list finds elements by their parent,
    // while other reads use scenario_id. Both must change together. The move comes after the last
    // refusal, so it is not left without the put that follows.
    ctx.records.reparent(ctx.id("element"), **scenarioID);
  }
  ctx.records.put(kind::kElement, *element);
  return ctx.records.get(kind::kElement, ctx.id("element")).value_or(*element);
}

Out<nlohmann::json> remove(Ctx& ctx) {
  auto element = mustGet(ctx.records, kind::kElement, ctx.id("element"), kLabel);
  if (!element) return element;
  // The id carries no kind, so the lookup above is what keeps this from removing a scenario or a
  // course.
  ctx.records.removeTree(ctx.id("element"));
  return nlohmann::json{{"id", ctx.id("element")}};
}

}  // namespace

// Both edit paths lead to update and differ in the flag they pass. The v2 path has a prefix of its
// own and so cannot be built from base.
std::vector<Route> elementRoutes() {
  const std::string base = "/api/tenant/{tenant}/element";
  return {
      {"GET", base + "/list", list},
      {"GET", base + "/{#element}/detail", get},
      {"POST", base + "/init_create", init},
      {"POST", base + "/{type}/{#element}/edit", [](Ctx& ctx) { return update(ctx, false); }},
      {"POST", "/api/v2/tenant/{tenant}/element/{type}/{#element}/edit", [](Ctx& ctx) { return update(ctx, true); }},
      {"POST", base + "/{#element}/delete", remove},
  };
}

}  // namespace vantorel::sandbox::routes
