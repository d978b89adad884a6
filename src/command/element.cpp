/*
 * Builds the command group for content elements and the notes that assistants read about it. The
 * short commands are lambdas that pass positional ids and flags to one client call, while init and
 * update have handlers because their content must first be resolved to text. Update also runs the
 * local check that contentRules holds for the type before it sends anything. The media commands
 * come ready-made from elementMediaCommands and join the same list.
 */
#include <fmt/format.h>

#include "command/assistant_notes.hpp"
#include "command/element_content.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"

namespace vantorel::command {
namespace {

// Sends the resolved content as it stands; the contentRules checks run only in elementUpdate. A
// content error is returned to the caller, while the outcome of the request is left to
// printOrFail.
Status elementInit(const api::Client& c, const Ids&, const Invocation& in) {
  auto content = resolveContent(in.string("content"));
  if (!content) return std::unexpected(content.error());
  printOrFail(c.ElementInit(in.integer("scenario-id"), in.string("type"), in.string("name"), *content));
  return {};
}

// Changes the element whose id is the one positional argument, ids[0]. Whichever of name and
// content was not given goes into the request as an empty string.
Status elementUpdate(const api::Client& c, const Ids& ids, const Invocation& in) {
  const std::string& type = in.string("type");
  const std::string& name = in.string("name");
  auto content = resolveContent(in.string("content"));
  if (!content) return std::unexpected(content.error());
  // This tests the resolved text and not the raw flag, so content that resolves to nothing counts
  // as missing and needs a name beside it.
  if (name.empty() && content->empty()) output::Fail("至少需要提供 --name 或 --content 之一");
  const int64_t scenarioID = in.integer("scenario-id");
  // A change of name alone must not reach the rules, because they parse the text as JSON and an
  // empty text is not a JSON document.
  if (!content->empty()) {
    // A type without an entry, such as video, goes to the request unchecked.
    if (auto rule = contentRules().find(type); rule != contentRules().end()) {
      if (auto ok = rule->second(*content); !ok) {
        output::Fail(fmt::format("{} content 校验失败: {}", type, ok.error().text));
      }
    }
  }
  printOrFail(c.ElementUpdate(ids[0], type, name, scenarioID, *content));
  return {};
}

}  // namespace

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kListArgs[] = {notes::kCourseId, notes::kScenarioId};
constexpr ArgumentNote kElementOnly[] = {notes::kElementId};
// The name flag has no note here or in kUpdateArgs, so its flag description is the only text about
// it in this group.
constexpr ArgumentNote kInitArgs[] = {
    notes::kScenarioId,
    {"type",
     "training = hands-on lab (tasks, conditions, lab resources), test_paper = question paper, full_slide = "
     "slides, learn_material = learning material, video, creative = report."},
    {"content",
     "The content document: for training an object (name_config, knowledge, ...), for test_paper an array of "
     "questions; any JSON value is serialised. Leave it out to start empty."},
};
constexpr ArgumentNote kUpdateArgs[] = {
    notes::kElementId,
    {"type", "The element's type (as element_get shows it); training and test_paper contents are checked."},
    {"content", "The new content document (the whole document, not a patch)."},
    {"scenario-id", "Moves the element to this scenario."},
};
// The keys repeat the command names used in elementGroupCommands, so renaming a command means
// changing both. The media commands are absent because they receive their notes from kMediaNotes.
constexpr LeafNotes kElementNotes[] = {
    {"list", {"The content elements of a scenario, a page at a time, with `id`, `name` and `type`.", kListArgs}},
    {"get", {"One element with its `content` (a JSON text for most types).", kElementOnly}},
    {"init",
     {"Creates a content element in a scenario. The result holds `element` with its `id` (for task_create, "
      "resource_element_create, playground_init's content_id).",
      kInitArgs}},
    {"update", {"Changes an element's name and/or content (give at least one).", kUpdateArgs}},
    {"delete", {"Deletes an element with its tasks. Cannot be undone.", kElementOnly}},
};

}  // namespace

std::vector<CommandSpec> elementGroupCommands() {
  std::vector<CommandSpec> children{
      platformLeaf("list", "列出小节下的所有内容元素", {"course_id", "scenario_id"},
                   {intFlag("page", "页码", "1"), intFlag("page-size", "每页数量", "20")},
                   [](const api::Client& c, const Ids& ids, const Invocation& in) {
                     // The ids follow the order of the declared names: ids[0] is course_id and
                     // ids[1] is scenario_id.
                     return c.ElementList(ids[0], ids[1], in.integer("page"), in.integer("page-size"));
                   }),
      platformLeaf("get", "获取内容元素详情", {"element_id"}, {},
                   [](const api::Client& c, const Ids& ids, const Invocation&) { return c.ElementGet(ids[0]); }),
      platformAction(
          "init", "在小节中创建内容元素", {},
          {
              required(intFlag("scenario-id", "所属小节 ID（必填）")),
              required(stringFlag("type",
                                  "内容类型 (training|test_paper|full_slide|learn_material|video|creative)（必填）")),
              required(alias(stringFlag("name", "内容名称（必填）"), "-n")),
              textOrFile(stringFlag("content", "内容数据（JSON 字符串或 @文件路径），video 类型可传入视频内容")),
          },
          elementInit),
      platformAction("update", "更新内容元素", {"element_id"},
                     {
                         required(stringFlag("type", "内容类型（必填）")),
                         stringFlag("name", "内容名称"),
                         textOrFile(stringFlag("content", "内容数据（JSON 字符串）")),
                         intFlag("scenario-id", "所属小节 ID"),
                     },
                     elementUpdate),
  };
  // Appending here, before delete is added, keeps delete the last child. The specs are moved out
  // of the temporary vector, which lives until the loop ends.
  for (auto& media : elementMediaCommands()) children.push_back(std::move(media));
  children.push_back(
      platformLeaf("delete", "删除内容元素", {"element_id"}, {},
                   [](const api::Client& c, const Ids& ids, const Invocation&) { return c.ElementDelete(ids[0]); }));
  return withNotes(kElementNotes, std::move(children));
}

}  // namespace vantorel::command
