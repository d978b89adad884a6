/*
 * Builds the scenario commands and the notes that describe them to assistants. Leaves that need
 * nothing but a scenario id share a small adapter over a client member pointer; create and update
 * have bodies of their own, since their description may have to be read from a file before the
 * platform is called. withNotes joins the notes to the finished leaves, so the names in the note
 * table and in the command list have to stay the same.
 */
#include "command/authoring.hpp"
#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {
namespace {

using ScenarioCall = Result<api::RawJson> (api::Client::*)(int64_t) const;

// The scenario leaves that take only the scenario id.
CommandSpec byScenarioID(std::string name, std::string usage, ScenarioCall call) {
  // The member pointer is copied into the closure, and ids[0] exists because platformLeaf demands
  // one argument per id name. A client method fits if it is const and takes a single int64_t. The
  // list command is written out separately because its id is a chapter's and must be shown as
  // chapter_id.
  return platformLeaf(std::move(name), std::move(usage), {"scenario_id"}, {},
                      [call](const api::Client& c, const Ids& ids, const Invocation&) { return (c.*call)(ids[0]); });
}

}  // namespace

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kChapterIdOnly[] = {notes::kChapterId};
// Shared by the leaves made with byScenarioID.
constexpr ArgumentNote kScenarioIdOnly[] = {notes::kScenarioId};
// kChapterId serves both list, where the chapter is a positional argument, and create, where it is
// a flag.
constexpr ArgumentNote kCreateArgs[] = {
    notes::kChapterId,
    {"duration", "Expected duration in minutes."},
    {"listorder-id", "Position among the chapter's scenarios; leave it out to append."},
};
constexpr ArgumentNote kUpdateArgs[] = {
    notes::kScenarioId,
    {"duration", "New duration in minutes; leave it out to keep the stored one."},
};
constexpr ArgumentNote kReorderArgs[] = {
    notes::kChapterId,
    {"ids", "Every scenario id of the chapter, in the new order."},
};
constexpr LeafNotes kScenarioNotes[] = {
    {"list", {"The scenarios (小节) of a chapter, in order, each with `id` and `name`.", kChapterIdOnly}},
    {"get", {"One scenario's details.", kScenarioIdOnly}},
    {"create",
     {"Adds a scenario (小节) to a chapter. The result is the new scenario; its `id` is what element_init and "
      "scenario_preview take.",
      kCreateArgs}},
    {"update", {"Changes the given members of a scenario; members left out keep their stored values.", kUpdateArgs}},
    {"delete", {"Deletes a scenario with its elements. Cannot be undone.", kScenarioIdOnly}},
    {"reorder", {"Puts a chapter's scenarios in the given order.", kReorderArgs}},
    {"lock", {"Marks the scenario as being edited by you (others cannot edit it until scenario_unlock).", kScenarioIdOnly}},
    {"unlock", {"Releases your edit lock on the scenario.", kScenarioIdOnly}},
    {"lock-status", {"Whether the scenario is locked for editing, and by whom.", kScenarioIdOnly}},
    {"preview",
     {"Opens a preview classroom for the scenario (a new one on every call). The result's `classroom_id` is the "
      "business_id of the playground tools (playground_init, playground_catalog, playground_deduction_cert, "
      "playground_payload, playground_detect_wait).",
      kScenarioIdOnly}},
};

}  // namespace

// Positional ids are named in the list after the usage text; create has none, because the parent
// chapter comes in as a flag.
std::vector<CommandSpec> scenarioGroupCommands() {
  return withNotes(kScenarioNotes, {
      platformLeaf("list", "列出章节下的所有小节", {"chapter_id"}, {},
                   [](const api::Client& c, const Ids& ids, const Invocation&) { return c.ScenarioList(ids[0]); }),
      byScenarioID("get", "获取小节详情", &api::Client::ScenarioGet),
      platformAction("create", "创建小节", {},
                     {
                         required(alias(stringFlag("name", "小节名称（必填）"), "-n")),
                         required(intFlag("chapter-id", "所属章节 ID（必填）")),
                         textOrFile(stringFlag("description", "小节描述")),
                         intFlag("duration", "时长（分钟）"),
                         intFlag("listorder-id", "排序位置"),
                     },
                     [](const api::Client& c, const Ids&, const Invocation& in) -> Status {
                       // Done before the client call, so a failed read ends the command with
                       // nothing created.
                       auto description = resolveContent(in.string("description"));
                       if (!description) return std::unexpected(description.error());
                       // Both optional numbers have the default "0", so a plain read could not
                       // tell an omitted flag from an explicit 0; they go through givenInteger,
                       // while the required chapter-id is read directly.
                       return printResult(c.ScenarioCreate(in.string("name"), in.integer("chapter-id"), *description,
                                                           givenInteger(in, "duration"),
                                                           givenInteger(in, "listorder-id")));
                     }),
      platformAction("update", "更新小节信息", {"scenario_id"},
                     {
                         stringFlag("name", "小节名称"),
                         textOrFile(stringFlag("description", "小节描述")),
                         intFlag("duration", "时长（分钟）"),
                     },
                     [](const api::Client& c, const Ids& ids, const Invocation& in) -> Status {
                       // No flag of update is required, so a call may give the duration alone; the
                       // text is still resolved first, and an error there stops the update.
                       auto description = resolveContent(in.string("description"));
                       if (!description) return std::unexpected(description.error());
                       return printResult(
                           c.ScenarioUpdate(ids[0], in.string("name"), *description, givenInteger(in, "duration")));
                     }),
      byScenarioID("delete", "删除小节", &api::Client::ScenarioDelete),
      reorderLeaf("重新排序小节", "chapter_id", "小节 ID 列表（逗号分隔，必填）", &api::Client::ScenarioReorder),
      byScenarioID("lock", "锁定小节（编辑占用）", &api::Client::ScenarioLock),
      byScenarioID("unlock", "解锁小节", &api::Client::ScenarioUnlock),
      byScenarioID("lock-status", "查询小节锁定状态", &api::Client::ScenarioLockStatus),
      byScenarioID("preview", "预览小节（创建临时课堂实例，返回 classroom_id）", &api::Client::ScenarioPreview),
  });
}

}  // namespace vantorel::command
