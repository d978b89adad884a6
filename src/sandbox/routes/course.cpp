// Courses, their introduction, publishing and the review of a publication.
#include <fmt/format.h>

#include <algorithm>

#include "sandbox/jobs.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/routes.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

// The labels name the record in the 404 text, ahead of its id.
constexpr std::string_view kCourseLabel = "课程";
constexpr std::string_view kApplyLabel = "发布申请";

// Review states as the platform reports them in `testing_status`.
constexpr int64_t kReviewRunning = 0;
constexpr int64_t kReviewPassed = 1;
constexpr int64_t kReviewFailed = 2;

// Reads the filters from the query, refusing malformed ones, and serves one page of stored text.
// Each filter narrows the query only when it is given.
Out<Answer> courseList(Ctx& ctx) {
  const Params& q = ctx.query();
  auto type = optionalInt(q, "type");
  if (!type) return std::unexpected(type.error());
  auto cooperation = optionalInt(q, "cooperation");
  if (!cooperation) return std::unexpected(cooperation.error());
  std::vector<int64_t> creators;
  if (auto it = q.find("creator_ids"); it != q.end()) {
    // Expects text such as [1,5]; a single entry that is no integer, as in [1,"5"], refuses the
    // whole list. An empty array is accepted and filters nothing.
    auto parsed = json::parse(it->second);
    if (!parsed || !parsed->is_array()) return badRequest("参数 creator_ids 必须是整数的 JSON 数组");
    for (const auto& v : *parsed) {
      if (!v.is_number_integer()) return badRequest("参数 creator_ids 必须是整数的 JSON 数组");
      creators.push_back(v.get<int64_t>());
    }
  }
  // Stands before the cooperation shortcut, so that a malformed page window is refused even where
  // the answer would be an empty page.
  auto window = pageWindow(q, 20);
  if (!window) return std::unexpected(window.error());
  // Every sandbox course is the author's own; none is shared with them.
  if (*cooperation && **cooperation == 1) return pageJson({}, 0);
  RecordQuery query(kind::kCourse);
  if (const std::string name = textOr(q, "name"); !name.empty()) query.contains("name", name);
  // Tests whether the parameter was given, not its value, because 0 is a valid course type and
  // must filter too.
  if (*type) query.equals("type", **type);
  if (!creators.empty()) query.oneOf("creator_id", creators);
  // Served as stored: a page of long documents costs no decoding.
  auto page = ctx.records.pageText(query, window->offset, window->limit);
  return pageText(page.items, page.total);
}

Out<nlohmann::json> authorList(Ctx& ctx) {
  const std::string name = textOr(ctx.query(), "name");
  std::vector<nlohmann::json> authors;
  // An empty name matches, and so does a part of the author's name. The count covers the whole
  // catalogue, since courseCreate enters this one user as the creator.
  if (name.empty() || std::string(kUserName).find(name) != std::string::npos) {
    const int64_t courses = ctx.records.count(kind::kCourse);
    authors.push_back({{"id", kUserID}, {"nickname", kUserName}, {"course_count", courses}});
  }
  return pageOf(std::move(authors), ctx.query(), 10);
}

Out<Answer> courseGet(Ctx& ctx) {
  // Fetches the record as text and passes it on without decoding it, which is why this handler
  // returns an Answer and cannot use mustGet.
  auto text = ctx.records.getText(kind::kCourse, ctx.id("course"));
  if (!text) return notFound(fmt::format("{} {} 不存在", kCourseLabel, ctx.id("course")));
  return Answer::encoded(std::move(*text));
}

Out<nlohmann::json> courseCreate(Ctx& ctx) {
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto name = requireText(*form, "name");
  if (!name) return std::unexpected(name.error());
  auto type = requireInt(*form, "type");
  if (!type) return std::unexpected(type.error());
  if (*type != 0 && *type != 1) return badRequest(fmt::format("无效的课程类型: {}", *type));
  auto period = optionalInt(*form, "period");
  if (!period) return std::unexpected(period.error());
  // A missing period counts as 0 and passes.
  if (period->value_or(0) < 0) return badRequest("课时数不能为负数");
  // The poster and introduction start empty and are filled by later edits. A market_course_id of 0
  // marks a course that is not in the market yet; submit and settledApply both test for it, so the
  // member must start at 0.
  nlohmann::json course = {{"name", *name},
                           {"type", *type},
                           {"description", textOr(*form, "description")},
                           {"period", period->value_or(0)},
                           {"poster", ""},
                           {"introduce", ""},
                           {"creator_id", kUserID},
                           {"creator_name", kUserName},
                           {"cooperation", 0},
                           {"market_course_id", 0}};
  return ctx.records.insert(kind::kCourse, 0, std::move(course));
}

Out<nlohmann::json> courseUpdate(Ctx& ctx) {
  auto course = mustGet(ctx.records, kind::kCourse, ctx.id("course"), kCourseLabel);
  if (!course) return course;
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto period = optionalInt(*form, "period");
  if (!period) return std::unexpected(period.error());
  if (period->value_or(0) < 0) return badRequest("课时数不能为负数");
  for (const char* key : {"name", "description", "poster"}) {
    // Empty text is treated like a missing field, so an edit cannot clear a description once it is
    // set.
    if (auto it = form->find(key); it != form->end() && !it->second.empty()) (*course)[key] = it->second;
  }
  // A given 0 is written, since the test is for presence; a form without a period keeps the stored
  // value.
  if (*period) (*course)["period"] = **period;
  ctx.records.put(kind::kCourse, *course);
  return ctx.records.get(kind::kCourse, ctx.id("course")).value_or(*course);
}

Out<nlohmann::json> courseDelete(Ctx& ctx) {
  auto course = mustGet(ctx.records, kind::kCourse, ctx.id("course"), kCourseLabel);
  if (!course) return course;
  ctx.records.removeTree(ctx.id("course"));
  return nlohmann::json{{"id", ctx.id("course")}};
}

Out<nlohmann::json> courseIntroduce(Ctx& ctx) {
  auto course = mustGet(ctx.records, kind::kCourse, ctx.id("course"), kCourseLabel);
  if (!course) return course;
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto text = requireText(*form, "introduce");
  if (!text) return std::unexpected(text.error());
  // The text arrives wrapped: from {"json": "Hello"} only Hello is stored. The object test runs
  // before the member is read, and a failure at any stage gives the same refusal.
  auto wrapped = json::parse(*text);
  std::string introduce;
  if (!wrapped || !wrapped->is_object() || !json::read(*wrapped, "json", introduce)) {
    return badRequest(R"(参数 introduce 必须是 {"json": "<介绍文本>"} 形式的 JSON)");
  }
  (*course)["introduce"] = introduce;
  ctx.records.put(kind::kCourse, *course);
  return ctx.records.get(kind::kCourse, ctx.id("course")).value_or(*course);
}

// Files a publication for review: stores an apply record below the course, starts a review job for
// it and answers with the record. The outcome is not awaited; settledApply picks it up on a later
// read. With newVersion the form must also name the market course being renewed.
Out<nlohmann::json> submit(Ctx& ctx, bool newVersion) {
  auto course = mustGet(ctx.records, kind::kCourse, ctx.id("course"), kCourseLabel);
  if (!course) return course;
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto name = requireText(*form, "name");
  if (!name) return std::unexpected(name.error());
  auto level = requireInt(*form, "pub_level");
  if (!level) return std::unexpected(level.error());
  auto version = requireInt(*form, "version_type");
  if (!version) return std::unexpected(version.error());
  int64_t market = 0;
  if (newVersion) {
    auto given = requireInt(*form, "market_course_id");
    if (!given) return std::unexpected(given.error());
    market = *given;
    const int64_t published = memberInt(*course, "market_course_id");
    // Tested before the comparison, so that a course never published gets the hint to publish
    // first and not a 404 about its market id.
    if (published == 0) return badRequest(fmt::format("课程 {} 尚未发布到市场，请先使用 publish", ctx.id("course")));
    // The id in the form must be the one stored on the course: with 7 stored, a form naming 9 is
    // refused.
    if (published != market) return notFound(fmt::format("市场课程 {} 不存在或不属于课程 {}", market, ctx.id("course")));
  }
  nlohmann::json apply = {{"course_id", ctx.id("course")},
                          {"name", *name},
                          {"description", textOr(*form, "description")},
                          {"pub_level", *level},
                          {"version_type", *version},
                          {"market_course_id", market},
                          {"testing_status", kReviewRunning},
                          {"reason", ""},
                          {"job_id", 0}};
  // The record and the job refer to each other, so the order is fixed: the insert yields the id
  // that the job needs, and the put below then stores the job id in the record. Without that put
  // settledApply could not find the job.
  apply = ctx.records.insert(kind::kApply, ctx.id("course"), std::move(apply));
  apply["apply_id"] = apply["id"];
  apply["job_id"] = ctx.jobs.create("review", apply["id"].get<int64_t>());
  ctx.records.put(kind::kApply, apply);
  return apply;
}

// Brings an apply record up to date with its review job; the first read
// after a pass lists the course in the market.
Out<nlohmann::json> settledApply(Ctx& ctx) {
  auto apply = mustGet(ctx.records, kind::kApply, ctx.id("apply"), kApplyLabel);
  if (!apply) return apply;
  // A settled record is returned as stored. This keeps the market listing below from running again
  // on later reads.
  if (memberInt(*apply, "testing_status") != kReviewRunning) return apply;
  auto job = ctx.jobs.view(memberInt(*apply, "job_id"));
  // While the job runs, or when it cannot be found, the progress is added to the answer alone; the
  // stored record stays unchanged and the next read looks again.
  if (!job || !job->final()) {
    (*apply)["progress"] = job ? job->progress : 0.0;
    return apply;
  }
  (*apply)["progress"] = 1.0;
  if (job->state == "success") {
    (*apply)["testing_status"] = kReviewPassed;
    // The course may have been deleted during the review. The application then still counts as
    // passed and keeps the market id it was filed with.
    if (auto course = ctx.records.get(kind::kCourse, memberInt(*apply, "course_id"))) {
      int64_t market = memberInt(*course, "market_course_id");
      // A market id is drawn for the first publication only. A course that already has one, say
      // 57, keeps it when a new version passes, so clients can go on using the same market id.
      if (market == 0) {
        // Market ids come from the same sequence as every other id.
        market = ctx.records.insert("market_course", memberInt(*apply, "course_id"),
                                    {{"course_id", memberInt(*apply, "course_id")}})["id"]
                     .get<int64_t>();
        (*course)["market_course_id"] = market;
        ctx.records.put(kind::kCourse, *course);
      }
      (*apply)["market_course_id"] = market;
    }
  } else {
    (*apply)["testing_status"] = kReviewFailed;
    (*apply)["reason"] = job->reason;
  }
  // Stores the verdict together with the market id or the reason, so later reads no longer depend
  // on the job.
  ctx.records.put(kind::kApply, *apply);
  return apply;
}

Out<nlohmann::json> applyStatus(Ctx& ctx) {
  auto apply = settledApply(ctx);
  if (!apply) return apply;
  // A short form of the record for polling. The reason of a failed review is not among these
  // members; the detail answer has it.
  return nlohmann::json{{"apply_id", (*apply)["id"]},
                        {"course_id", (*apply)["course_id"]},
                        {"testing_status", (*apply)["testing_status"]},
                        {"progress", apply->value("progress", 1.0)},
                        {"market_course_id", (*apply)["market_course_id"]}};
}

// Settles the record just as the status read does, so it does not matter which of the two a client
// calls first.
Out<nlohmann::json> applyDetail(Ctx& ctx) { return settledApply(ctx); }

}  // namespace

std::vector<Route> courseRoutes() {
  const std::string base = "/api/tenant/{tenant}";
  return {
      {"GET", base + "/course/list", courseList},
      {"GET", base + "/course/author/list", authorList},
      {"GET", base + "/course/{#course}/detail", courseGet},
      {"POST", base + "/course/create", courseCreate},
      {"POST", base + "/course/{#course}/edit", courseUpdate},
      {"POST", base + "/course/{#course}/delete", courseDelete},
      {"POST", base + "/course/{#course}/introduce/edit", courseIntroduce},
      {"POST", base + "/course/{#course}/publish", [](Ctx& ctx) { return submit(ctx, false); }},
      {"POST", base + "/course/{#course}/publish/version", [](Ctx& ctx) { return submit(ctx, true); }},
      {"GET", base + "/market/apply/{#apply}/status", applyStatus},
      {"GET", base + "/market/apply/{#apply}/detail", applyDetail},
  };
}

}  // namespace vantorel::sandbox::routes
