#include "command/authoring.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {
namespace {

using ScenarioCall = Result<api::RawJson> (api::Client::*)(int64_t) const;

// The scenario leaves that take only the scenario id.
CommandSpec byScenarioID(std::string name, std::string usage, ScenarioCall call) {
  return platformLeaf(std::move(name), std::move(usage), {"scenario_id"}, {},
                      [call](const api::Client& c, const Ids& ids, const Invocation&) { return (c.*call)(ids[0]); });
}

}  // namespace

std::vector<CommandSpec> scenarioGroupCommands() {
  return {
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
                       auto description = resolveContent(in.string("description"));
                       if (!description) return std::unexpected(description.error());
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
  };
}

}  // namespace vantorel::command
