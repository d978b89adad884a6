// Document conversion and markdown bundles as jobs of kind "conversion":
// the task id is the job id, the work reads the document from the object
// store, and the answers are derived from the job whenever they are read.
#include <fmt/format.h>

#include <cmath>

#include "sandbox/conversion.hpp"
#include "sandbox/jobs.hpp"
#include "sandbox/object_store.hpp"
#include "sandbox/routes/routes.hpp"
#include "sandbox/routes/s3.hpp"

namespace vantorel::sandbox::routes {
namespace {

constexpr std::string_view kKind = "conversion";

// Files a job whose input holds the type and the url, and answers with the job id as text, which
// findTask later reads back. The url is not examined here: an address outside the object store is
// refused when the work runs, not when the task is created.
Out<nlohmann::json> startTask(Ctx& ctx, const std::string& type, const std::string& url, std::string_view idName) {
  const int64_t job = ctx.jobs.create(std::string(kKind), 0, {{"type", type}, {"url", url}});
  ctx.awaitJob = job;
  return nlohmann::json{{std::string(idName), std::to_string(job)}};
}

Out<JobView> findTask(Ctx& ctx, const std::string& type, const std::string& idText) {
  // Eighteen digits at most, since 999999999999999999 still fits an int64_t and std::stoll
  // therefore cannot throw. Empty text, a sign or a letter ends in the same 404 as an unknown id.
  const bool digits = !idText.empty() && idText.size() <= 18 && idText.find_first_not_of("0123456789") == std::string::npos;
  auto view = digits ? ctx.jobs.view(std::stoll(idText)) : std::nullopt;
  // Other work, such as course reviews, also runs as jobs, so an id alone proves nothing: the kind
  // must match, and a markdown task must not answer as an office one. The is_object test has to
  // come before value(), which throws on anything but an object.
  if (!view || view->kind != kKind || !view->input.is_object() || view->input.value("type", "") != type) {
    return notFound(fmt::format("转换任务 {} 不存在", idText));
  }
  return std::move(*view);
}

// The fields every task answer shares; `status` follows the platform's
// words ("Finished", "Failed"; anything else means still working).
nlohmann::json taskState(const JobView& view, std::string_view idName) {
  nlohmann::json data = {{std::string(idName), std::to_string(view.id)}};
  if (view.state == "running") {
    data["status"] = "Running";
    // Rounded down, so a progress of 0.999 shows as 99 and not as 100 while the job is still
    // running.
    data["percent"] = static_cast<int>(std::floor(view.progress * 100));
  } else if (view.state == "success") {
    data["status"] = "Finished";
    data["percent"] = 100;
  } else {
    // Takes in whatever state is neither running nor success. The percent is 100 here too, so a
    // client has to tell the outcome from the status.
    data["status"] = "Failed";
    data["percent"] = 100;
    data["fail_detail"] = view.reason.empty() ? "转换失败（沙箱按设定让此任务失败）" : view.reason;
  }
  return data;
}

Out<nlohmann::json> createOffice(Ctx& ctx) {
  auto url = requireText(ctx.query(), "url");
  if (!url) return std::unexpected(url.error());
  return startTask(ctx, "office", *url, "task_id");
}

Out<nlohmann::json> getOffice(Ctx& ctx) {
  auto id = requireText(ctx.query(), "task_id");
  if (!id) return std::unexpected(id.error());
  auto view = findTask(ctx, "office", *id);
  if (!view) return std::unexpected(view.error());
  nlohmann::json data = taskState(*view, "task_id");
  // The answer carries an images array in each state, empty until the job has succeeded. The
  // result holds object keys, and their addresses are built anew on each read.
  nlohmann::json images = nlohmann::json::array();
  if (view->state == "success" && view->result.is_object()) {
    for (const auto& key : view->result.value("images", nlohmann::json::array())) {
      if (key.is_string()) images.push_back(objectAddress(ctx, key.get<std::string>()));
    }
  }
  data["images"] = std::move(images);
  return data;
}

Out<nlohmann::json> createMarkdown(Ctx& ctx) {
  auto form = ctx.form();
  if (!form) return std::unexpected(form.error());
  auto url = requireText(*form, "url");
  if (!url) return std::unexpected(url.error());
  return startTask(ctx, "markdown", *url, "job_id");
}

Out<nlohmann::json> markdownContent(Ctx& ctx) {
  auto id = requireText(ctx.query(), "job_id");
  if (!id) return std::unexpected(id.error());
  auto view = findTask(ctx, "markdown", *id);
  if (!view) return std::unexpected(view.error());
  nlohmann::json data = taskState(*view, "job_id");
  if (view->state == "success" && view->result.is_object()) {
    // Unlike the images of an office task, these two members are absent until the job has
    // succeeded.
    data["files"] = view->result.value("files", nlohmann::json::array());
    data["total"] = view->result.value("total", 0);
  }
  return data;
}

}  // namespace

void defineConversionKinds(Jobs& jobs, ObjectStore& objects) {
  // The work keeps a reference to the object store and runs after this function has returned, so
  // the store must outlive the jobs.
  jobs.defineKind(std::string(kKind), [&objects](JobContext& job) -> Result<nlohmann::json> {
    if (!job.input.is_object()) return fail("转换任务缺少输入");
    const std::string url = job.input.value("url", "");
    auto key = ObjectStore::keyOfAddress(url);
    if (!key) return fail(fmt::format("地址不在沙箱对象存储中，无法读取: {}", url));
    // A type other than markdown is treated as a document to convert. Its output goes under a
    // prefix made from the job id, such as conversion/42 for job 42, which keeps the results of
    // two jobs apart.
    if (job.input.value("type", "") == "markdown") return parseMarkdownBundle(objects, *key);
    return convertDocument(objects, *key, fmt::format("conversion/{}", job.id), job.progress);
  });
}

std::vector<Route> assetRoutes() {
  const std::string base = "/api/tenant/{tenant}/asset/upload";
  return {
      {"GET", base + "/createofficeconversiontask", createOffice},
      {"GET", base + "/getofficeconversiontask", getOffice},
      {"POST", base + "/markdown", createMarkdown},
      {"GET", base + "/markdown/content", markdownContent},
  };
}

}  // namespace vantorel::sandbox::routes
