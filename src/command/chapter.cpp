/*
 * Declares the commands that list, create, rename, delete and reorder the chapters of a course.
 * Each leaf is a declaration plus a small lambda that maps positional ids and flags onto one
 * client call; reorder gets its action from reorderLeaf instead. Notes for assistants are kept in
 * separate arrays and joined to the leaves by command name at the end.
 */
#include "command/authoring.hpp"
#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kCourseIdOnly[] = {notes::kCourseId};
constexpr ArgumentNote kChapterIdOnly[] = {notes::kChapterId};
// --name has no note here, so only its usage text describes it.
constexpr ArgumentNote kCreateArgs[] = {
    notes::kCourseId,
    {"listorder-id", "Position among the course's chapters; leave it out to append."},
};
constexpr ArgumentNote kUpdateArgs[] = {notes::kChapterId, notes::kCourseId};
// "course_id" matches the positional that reorderLeaf is given below, and "ids" matches the flag
// it declares. The command parses the list but does not check that it is complete, so this text is
// where the caller learns to send every id.
constexpr ArgumentNote kReorderArgs[] = {
    notes::kCourseId,
    {"ids", "Every chapter id of the course, in the new order."},
};
// The keys must equal the leaf names in chapterGroupCommands.
constexpr LeafNotes kChapterNotes[] = {
    {"list",
     {"The whole outline of a course: its chapters, each with its scenarios and their content elements (ids, "
      "names, types). Large contents can make this big; element_list pages one scenario's elements.",
      kCourseIdOnly}},
    {"create", {"Adds a chapter to a course. The result is the new chapter with its `id`.", kCreateArgs}},
    {"update", {"Renames a chapter; the result is the chapter as stored.", kUpdateArgs}},
    {"delete", {"Deletes a chapter with everything in it. Cannot be undone.", kChapterIdOnly}},
    {"reorder", {"Puts a course's chapters in the given order.", kReorderArgs}},
};

}  // namespace

std::vector<CommandSpec> chapterGroupCommands() {
  return withNotes(kChapterNotes, {
      platformLeaf("list", "列出课程下的所有章节（chapter）/小节（scenario）/内容元素（element）", {"course_id"}, {},
                   [](const api::Client& c, const Ids& ids, const Invocation&) { return c.ChapterList(ids[0]); }),
      platformLeaf("create", "创建章节", {},
                   {
                       required(alias(stringFlag("name", "章节名称（必填）"), "-n")),
                       required(intFlag("course-id", "所属课程 ID（必填）")),
                       intFlag("listorder-id", "排序位置"),
                   },
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     // The position is passed as an optional: without the flag it is nullopt,
                     // while an explicit "--listorder-id 0" passes 0. Reading the integer directly
                     // would lose that difference.
                     return c.ChapterCreate(in.string("name"), in.integer("course-id"),
                                            givenInteger(in, "listorder-id"));
                   }),
      platformLeaf("update", "更新章节信息", {"chapter_id"},
                   {
                       required(alias(stringFlag("name", "章节名称（必填）"), "-n")),
                       required(intFlag("course-id", "所属课程 ID（必填）")),
                   },
                   [](const api::Client& c, const Ids& ids, const Invocation& in) {
                     // ids[0] is the chapter from the positional argument; the course comes from a
                     // flag and is required even though the chapter is already identified.
                     return c.ChapterUpdate(ids[0], in.string("name"), in.integer("course-id"));
                   }),
      platformLeaf("delete", "删除章节", {"chapter_id"}, {},
                   [](const api::Client& c, const Ids& ids, const Invocation&) { return c.ChapterDelete(ids[0]); }),
      reorderLeaf("重新排序章节", "course_id", "章节 ID 列表（逗号分隔，必填）", &api::Client::ChapterReorder),
  });
}

}  // namespace vantorel::command
