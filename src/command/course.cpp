/*
 * Builds the commands of the course group, each tying a name, its arguments and its flags to a
 * handler that calls the platform client. Simple handlers return the client's answer, while those
 * that read long text or wait for a review do so themselves and return a Status. The two publish
 * commands share their flags and the submit-then-wait steps of `publishAction`, and differ in the
 * call they pass to it. The note tables above the commands hold the texts for assistants, and
 * `withNotes` receives them together with the finished list.
 */
#include <fmt/format.h>

#include "command/authoring.hpp"
#include "command/course_publish.hpp"
#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"

namespace vantorel::command {
namespace {

// These numbers also go to the platform, as `create` passes kTrainingCourse. A new type needs a
// change in the validator and in the choices of the type flag as well.
constexpr int64_t kTaughtCourse = 0;
constexpr int64_t kTrainingCourse = 1;

Status validateCourseType(const FlagValue& value) {
  if (value.integer == kTaughtCourse || value.integer == kTrainingCourse) return {};
  return fail(
      fmt::format("无效的课程类型: {} (可选值: {}=授课, {}=实训)", value.integer, kTaughtCourse, kTrainingCourse));
}

// Returns a new list on each call, so publish-version can put its extra flag in front without
// touching the flags of publish.
std::vector<FlagSpec> publishFlags() {
  return {
      required(alias(stringFlag("name", "发布名称（必填）"), "-n")),
      required(textOrFile(stringFlag("description", "发布描述（必填）"))),
      intFlag("pub-level", "发布级别", "1"),
      intFlag("version-type", "版本类型", "1"),
  };
}

// Submits through `submit`, then waits for the review of the submission.
template <class Submit>
PlatformAction publishAction(Submit submit) {
  // `submit` is copied into the handler, which runs after publishAction has returned. It takes the
  // client, the course id, the invocation and the resolved description, and must return a result
  // holding the id of the submission to wait for.
  return [submit](const api::Client& c, const Ids& ids, const Invocation& in) -> Status {
    // Resolved first, so a description that cannot be read stops the command before anything is
    // submitted.
    auto description = resolveContent(in.string("description"));
    if (!description) return std::unexpected(description.error());
    auto applyID = submit(c, ids[0], in, *description);
    // The next line dereferences applyID, so this code counts on FailErr not returning.
    if (!applyID) output::FailErr(applyID.error());
    // Nothing from the review is passed on here: once awaitReview returns, the handler reports
    // success.
    awaitReview(c, *applyID);
    return {};
  };
}

}  // namespace

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kCourseIdOnly[] = {notes::kCourseId};
// Each name repeats a flag of `list`; its paging and name flags have no note here.
constexpr ArgumentNote kListArgs[] = {
    {"type", "Course type: 0 = taught course (授课), 1 = training course (实训)."},
    {"cooperation", "1 lists only the courses shared with you for co-authoring."},
    {"creator-ids", "Only courses created by these user ids (see course_author_list)."},
};
constexpr ArgumentNote kCreateArgs[] = {
    {"period", "Number of class hours (课时数), a positive integer."},
    {"description", "Course description text (markdown allowed)."},
};
constexpr ArgumentNote kUpdateArgs[] = {
    notes::kCourseId,
    {"period", "New number of class hours; leave it out to keep the stored one."},
    {"poster", "Cover image URL (for example the `get_url` of an upload through s3_get_put_url)."},
    {"name", "New name; leave it out to keep the stored one."},
    {"description", "New description; leave it out to keep the stored one."},
};
// Shared by publish and publish-version; the market-course-id flag is declared by publish-version
// alone.
constexpr ArgumentNote kPublishArgs[] = {
    notes::kCourseId,
    {"name", "Name of this publication (shown to reviewers)."},
    {"description", "What this publication contains, for the reviewers."},
    {"pub-level", "Publication level (1 unless told otherwise)."},
    {"version-type", "Version type (1 unless told otherwise)."},
    {"market-course-id", "The published market course: `market_course_id` from course_get or an earlier publish."},
};
constexpr ArgumentNote kIntroduceArgs[] = {
    notes::kCourseId,
    {"introduce", "The course introduction, a long markdown text."},
};
// Each entry carries the name of a command built below, so renaming a command means changing both
// places. The texts also mention other tools, such as chapter_create, and have to be kept in step
// with those names.
constexpr LeafNotes kCourseNotes[] = {
    {"list", {"Lists courses, newest first, a page at a time: `list` (each with `id`, `name`, `type`) and `total`.", kListArgs}},
    {"author-list", {"Lists the users who author courses (ids for course_list's creator_ids)."}},
    {"get", {"One course's details: name, type, period, description, `market_course_id` once published.", kCourseIdOnly}},
    {"create",
     {"Creates a training course (type 1). The result is the new course; its `id` is what chapter_create, "
      "resource_course_create and course_publish take.",
      kCreateArgs}},
    {"update", {"Changes the given members of a course; members left out keep their stored values.", kUpdateArgs}},
    {"delete", {"Deletes a course with its chapters, scenarios and elements. Cannot be undone.", kCourseIdOnly}},
    {"publish",
     {"Submits the course for review and waits until the review ends (it can take minutes; progress is "
      "reported meanwhile). The result holds `testing_status` (1 = passed) and `market_course_id`; a refused "
      "review is a tool error with the reason.",
      kPublishArgs}},
    {"publish-version",
     {"Submits a new version of an already published course and waits for its review, like course_publish.",
      kPublishArgs}},
    {"introduce", {"Replaces the course's introduction page text.", kIntroduceArgs}},
};

}  // namespace

std::vector<CommandSpec> courseGroupCommands() {
  FlagSpec type = intFlag("type", "课程类型 (0=授课,1=实训)");
  type.validator = validateCourseType;
  // The choices feed shell completion: after "--type " the values 0 and 1 are offered. They are
  // plain text and must be kept in step with validateCourseType.
  type = choices(std::move(type), {"0", "1"});

  std::vector<FlagSpec> versionFlags = publishFlags();
  // Together with the four shared flags this makes five, with the market course first.
  versionFlags.insert(versionFlags.begin(), required(intFlag("market-course-id", "已发布的市场课程 ID（必填）")));

  return withNotes(kCourseNotes, {
      platformLeaf("list", "列出课程", {},
                   {
                       intFlag("page", "页码", "1"),
                       intFlag("page-size", "每页数量", "20"),
                       stringFlag("name", "按课程名称过滤"),
                       type,
                       intFlag("cooperation", "协作课程过滤 (1=只看协作课程)"),
                       intListFlag("creator-ids", "按创建者 ID 过滤，可多个 (e.g. --creator-ids 1 --creator-ids 2)"),
                   },
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     // givenInteger is used for the flags without a default, to keep "left out"
                     // apart from a number: 0 is a real type, the taught course, so a missing
                     // --type must not become a filter for it.
                     return c.CourseList(in.integer("page"), in.integer("page-size"), in.string("name"),
                                         givenInteger(in, "type"), givenInteger(in, "cooperation"),
                                         in.integers("creator-ids"));
                   }),
      platformLeaf(
          "author-list", "列出课程作者", {},
          {intFlag("page", "页码", "1"), intFlag("page-size", "每页数量", "10"), stringFlag("name", "按昵称过滤")},
          [](const api::Client& c, const Ids&, const Invocation& in) {
            return c.CourseAuthorList(in.integer("page"), in.integer("page-size"), in.string("name"));
          }),
      platformLeaf("get", "获取课程详情", {"course_id"}, {},
                   [](const api::Client& c, const Ids& ids, const Invocation&) { return c.CourseGet(ids[0]); }),
      platformAction("create", "创建实训课程", {},
                     {
                         required(alias(stringFlag("name", "课程名称（必填）"), "-n")),
                         textOrFile(stringFlag("description", "课程描述")),
                         required(intFlag("period", "课时数")),
                     },
                     [](const api::Client& c, const Ids&, const Invocation& in) -> Status {
                       auto description = resolveContent(in.string("description"));
                       if (!description) return std::unexpected(description.error());
                       // The type is fixed, so the command has no type flag and asks for a
                       // training course.
                       return printResult(c.CourseCreate(in.string("name"), kTrainingCourse, *description,
                                                         givenInteger(in, "period")));
                     }),
      platformAction("update", "更新课程信息", {"course_id"},
                     {
                         stringFlag("name", "课程名称"),
                         textOrFile(stringFlag("description", "课程描述")),
                         intFlag("period", "课时数"),
                         stringFlag("poster", "课程封面 URL"),
                     },
                     [](const api::Client& c, const Ids& ids, const Invocation& in) -> Status {
                       auto description = resolveContent(in.string("description"));
                       if (!description) return std::unexpected(description.error());
                       // No flag of this command is required. The period goes through givenInteger
                       // so that a missing one is not mistaken for 0.
                       return printResult(c.CourseUpdate(ids[0], in.string("name"), *description, in.string("poster"),
                                                         givenInteger(in, "period")));
                     }),
      platformLeaf("delete", "删除课程", {"course_id"}, {},
                   [](const api::Client& c, const Ids& ids, const Invocation&) { return c.CourseDelete(ids[0]); }),
      platformAction(
          "publish", "发布课程（提交审核）", {"course_id"}, publishFlags(),
          publishAction([](const api::Client& c, int64_t id, const Invocation& in, const std::string& description) {
            // `id` is the course_id argument, which publishAction takes from ids[0]. Both level
            // and version type fall back to the default 1 set in publishFlags.
            return c.CoursePublish(id, in.string("name"), description, in.integer("pub-level"),
                                   in.integer("version-type"));
          })),
      platformAction(
          "publish-version", "发布课程新版本（更新已发布课程）", {"course_id"}, versionFlags,
          publishAction([](const api::Client& c, int64_t id, const Invocation& in, const std::string& description) {
            // The course id comes first and the market course id second; both are numbers, so a
            // swap is easy to miss.
            return c.CoursePublishVersion(id, in.integer("market-course-id"), in.string("name"), description,
                                          in.integer("pub-level"), in.integer("version-type"));
          })),
      platformAction(
          "introduce", "更新课程介绍", {"course_id"},
          {required(alias(textOrFile(stringFlag("introduce", "课程介绍内容（大段 markdown，必填）")), "-i"))},
          [](const api::Client& c, const Ids& ids, const Invocation& in) -> Status {
            // The introduction may be text or come from a file, like a description; a failure here
            // returns before the stored introduction is replaced.
            auto text = resolveContent(in.string("introduce"));
            if (!text) return std::unexpected(text.error());
            return printResult(c.CourseIntroduceEdit(ids[0], *text));
          }),
  });
}

}  // namespace vantorel::command
