#include "command/authoring.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

std::vector<CommandSpec> chapterGroupCommands() {
  return {
      platformLeaf("list", "列出课程下的所有章节（chapter）/小节（scenario）/内容元素（element）", {"course_id"}, {},
                   [](const api::Client& c, const Ids& ids, const Invocation&) { return c.ChapterList(ids[0]); }),
      platformLeaf("create", "创建章节", {},
                   {
                       required(alias(stringFlag("name", "章节名称（必填）"), "-n")),
                       required(intFlag("course-id", "所属课程 ID（必填）")),
                       intFlag("listorder-id", "排序位置"),
                   },
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     return c.ChapterCreate(in.string("name"), in.integer("course-id"),
                                            givenInteger(in, "listorder-id"));
                   }),
      platformLeaf("update", "更新章节信息", {"chapter_id"},
                   {
                       required(alias(stringFlag("name", "章节名称（必填）"), "-n")),
                       required(intFlag("course-id", "所属课程 ID（必填）")),
                   },
                   [](const api::Client& c, const Ids& ids, const Invocation& in) {
                     return c.ChapterUpdate(ids[0], in.string("name"), in.integer("course-id"));
                   }),
      platformLeaf("delete", "删除章节", {"chapter_id"}, {},
                   [](const api::Client& c, const Ids& ids, const Invocation&) { return c.ChapterDelete(ids[0]); }),
      reorderLeaf("重新排序章节", "course_id", "章节 ID 列表（逗号分隔，必填）", &api::Client::ChapterReorder),
  };
}

}  // namespace vantorel::command
