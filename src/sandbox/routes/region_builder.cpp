// The region image builder, served below /region of the sandbox's own URL
// with its own token and without the platform envelope: it takes a build
// payload the platform handed out, runs the build as a job of kind "build"
// and reports its status and information. No container engine runs: the
// job reads the Dockerfile and checks it against the build context and
// the registry (see build_check.hpp).
#include <fmt/format.h>

#include <memory>

#include "sandbox/build_check.hpp"
#include "sandbox/multipart.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/image_build.hpp"
#include "sandbox/routes/routes.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

// Returned as the "engine" member of info(), so that whoever reads a successful build also learns
// that no real image came of it.
constexpr std::string_view kEngineNote = "沙箱不运行容器引擎：构建按 Dockerfile 与构建上下文模拟完成，没有生成真实镜像";

// Turns a handler's result into the response for this service: the data as it is with status 200,
// or an object whose code repeats the HTTP status next to the message. Handlers thus return plain
// data or a refusal and need not know the format.
Response regionAnswer(const Out<nlohmann::json>& data) {
  if (data) return jsonResponse(200, *data);
  return jsonResponse(data.error().http, nlohmann::json{{"code", data.error().http}, {"message", data.error().message}});
}

// The check for the routes of this service; an empty result lets the request through. The header
// must equal the token exactly, so a value with a scheme word in front of it is refused. The token
// is looked up through the records on each request.
std::optional<Refusal> authorize(Ctx& ctx) {
  const std::string* token = ctx.request().header("authorization");
  if (token == nullptr || *token != regionBuilderToken(ctx.records)) {
    return Refusal{401, "region token 缺失或无效"};
  }
  return std::nullopt;
}

// Turns the submitted payload back into the record the platform stored for it. Only payload_id and
// nonce are taken from the request; submit() reads the Dockerfile, image and base image from the
// stored record, so changing them in the submitted text has no effect on the build.
Out<nlohmann::json> payloadRecord(Ctx& ctx) {
  const std::string* type = ctx.request().header("content-type");
  auto boundary = type != nullptr ? multipartBoundary(*type) : std::nullopt;
  if (!boundary) return badRequest("请求体必须是 multipart/form-data");
  auto fields = parseMultipart(ctx.request().body, *boundary);
  if (!fields) return badRequest("multipart 请求体格式错误");
  auto it = fields->find("payload");
  if (it == fields->end() || it->second.empty()) return badRequest("缺少表单字段 payload");
  auto decoded = base64::decode(it->second);
  // A failed decoding is turned into a failed parse, so that the next line handles both. The empty
  // message is never shown, as the refusal has its own text.
  auto parsed = decoded ? json::parse(*decoded) : Result<nlohmann::json>(fail(""));
  if (!parsed || !parsed->is_object()) return badRequest("payload 无法解析");
  auto record = ctx.records.get(kind::kBuildPayload, memberInt(*parsed, "payload_id"));
  // The last test covers two absent nonces: both would read as empty text and compare equal.
  if (!record || memberText(*record, "nonce") != memberText(*parsed, "nonce") || memberText(*parsed, "nonce").empty()) {
    return badRequest("payload 无效或不是平台签发的");
  }
  return std::move(*record);
}

// Flattens the image catalogue into "name:tag" texts: an image "demo" with the tags "1.0" and
// "2.0" gives "demo:1.0" and "demo:2.0". Images without a tag array and tags that are not strings
// are skipped.
std::vector<std::string> catalogueEntries(Records& records) {
  std::vector<std::string> out;
  for (const auto& image : records.list(kind::kImage)) {
    const auto* tags = json::find(image, "tags");
    if (tags == nullptr || !tags->is_array()) continue;
    for (const auto& tag : *tags) {
      if (tag.is_string()) out.push_back(memberText(image, "name") + ":" + tag.get<std::string>());
    }
  }
  return out;
}

// Starts a build from a stored payload. The build tag and the image build it refers to must still
// exist, and both are checked before anything is written. The history record it inserts is what
// the routes with {#build} work on.
Out<nlohmann::json> submit(Ctx& ctx) {
  auto payload = payloadRecord(ctx);
  if (!payload) return payload;
  const int64_t tagId = memberInt(*payload, "tag_id");
  auto tag = mustGet(ctx.records, kind::kBuildTag, tagId, "镜像构建标签");
  if (!tag) return tag;
  auto build = mustGet(ctx.records, kind::kImageBuild, memberInt(*payload, "build_id"), "镜像构建");
  if (!build) return build;

  nlohmann::json files = nlohmann::json::array();
  for (const auto& file : ctx.records.list(kind::kBuildFile, tagId)) {
    const std::string path = memberText(file, "path");
    // A file stored without a path is placed in the build context under its name.
    files.push_back({{"path", path.empty() ? memberText(file, "name") : path},
                     {"size", memberInt(file, "size")},
                     {"address", memberText(file, "address")}});
  }
  // A snapshot of everything the job needs, because runImageBuild() sees nothing but this input.
  // Files, registry host and catalogue entries that change after the submission do not affect a
  // build already under way.
  const nlohmann::json input = {{"dockerfile", memberText(*payload, "dockerfile")},
                                {"files", files},
                                {"registry_host", registryHost(ctx.records)},
                                {"catalogue", catalogueEntries(ctx.records)}};
  // Stored before the job exists, since the job is created with this record's id; job_id is 0
  // until the put() below fills it in. A stopped_ms of 0 means that nobody has stopped the build.
  auto history = ctx.records.insert(kind::kBuildHistory, tagId,
                                    {{"uuid", newUUID()},
                                     {"build_id", memberInt(*build, "id")},
                                     {"image_name", memberText(*build, "name")},
                                     {"image_tag", memberText(*tag, "name")},
                                     {"image_build_tag_id", tagId},
                                     {"image", memberText(*payload, "image")},
                                     {"dockerfile", memberText(*payload, "dockerfile")},
                                     {"base_image_id", memberText(*payload, "base_image_id")},
                                     {"base_image_tag", memberText(*payload, "base_image_tag")},
                                     {"files", files},
                                     {"job_id", 0},
                                     {"stopped_ms", 0}});
  const int64_t historyId = memberInt(history, "id");
  history["job_id"] = ctx.jobs.create(std::string(kBuildJob), historyId, input);
  ctx.records.put(kind::kBuildHistory, history);
  // The build_id given out is the id of the history record, while the member of the same name
  // inside that record is the id of the image build. The status, info and stop routes expect the
  // one given out here.
  return nlohmann::json{{"build_id", historyId},
                        {"build_uuid", memberText(history, "uuid")},
                        {"status", regionBuildStatus(ctx.jobs, history)}};
}

// Resolves the {#build} part of a path to its history record, or to the refusal that status(),
// info() and stop() pass on unchanged.
Out<nlohmann::json> regionBuild(Ctx& ctx) {
  return mustGet(ctx.records, kind::kBuildHistory, ctx.id("build"), "region 构建");
}

Out<nlohmann::json> status(Ctx& ctx) {
  auto history = regionBuild(ctx);
  if (!history) return history;
  auto job = ctx.jobs.view(memberInt(*history, "job_id"));
  // Progress is a fraction in the job and a whole percentage here, cut off and not rounded: 0.237
  // becomes 23. A missing job reports 0.
  return nlohmann::json{{"id", memberInt(*history, "id")},
                        {"uuid", memberText(*history, "uuid")},
                        {"status", regionBuildStatus(ctx.jobs, *history)},
                        {"progress", job ? static_cast<int64_t>(job->progress * 100) : 0}};
}

// Steps and size are shown for a successful build and the reason for a failed one, judged by
// regionBuildStatus() and not by the job's own state. Whatever result the job may hold therefore
// stays hidden as long as the build's status is a different one.
Out<nlohmann::json> info(Ctx& ctx) {
  auto history = regionBuild(ctx);
  if (!history) return history;
  const std::string state = regionBuildStatus(ctx.jobs, *history);
  auto job = ctx.jobs.view(memberInt(*history, "job_id"));
  nlohmann::json steps = nlohmann::json::array();
  int64_t size = 0;
  // Without a result object the steps stay an empty array and the size 0, so the members below are
  // present in every answer.
  if (job && job->result.is_object()) {
    if (const auto* found = json::find(job->result, "steps"); found != nullptr) steps = *found;
    size = memberInt(job->result, "image_size");
  }
  return nlohmann::json{{"id", memberInt(*history, "id")},
                        {"uuid", memberText(*history, "uuid")},
                        {"status", state},
                        {"image", memberText(*history, "image")},
                        {"dockerfile", memberText(*history, "dockerfile")},
                        {"base_image_id", memberText(*history, "base_image_id")},
                        {"base_image_tag", memberText(*history, "base_image_tag")},
                        {"files", (*history)["files"]},
                        {"steps", state == "success" ? steps : nlohmann::json::array()},
                        {"image_size", state == "success" ? size : 0},
                        {"reason", state == "failed" && job ? job->reason : std::string()},
                        {"engine", kEngineNote},
                        {"created_at", memberText(*history, "created_at")}};
}

// Stopping marks the history record with the time and does not touch the job itself. A build that
// is neither queued nor building is refused, so a finished build keeps its outcome. The record
// must be written before status() is called, as that reads it again from the store.
Out<nlohmann::json> stop(Ctx& ctx) {
  auto history = regionBuild(ctx);
  if (!history) return history;
  const std::string state = regionBuildStatus(ctx.jobs, *history);
  if (state != "queued" && state != "building") {
    return badRequest(fmt::format("构建 {} 已结束（{}），不能停止", ctx.id("build"), state));
  }
  (*history)["stopped_ms"] = nowMs();
  ctx.records.put(kind::kBuildHistory, *history);
  return status(ctx);
}

// Collects the strings of an array and skips its other items; a value that is not an array gives
// an empty list, so callers need no type check of their own.
std::vector<std::string> stringsOf(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// The body of the build job: it converts the JSON written by submit() into a BuildInput and lets
// simulateBuild() decide. Missing or wrongly typed parts leave the matching member empty and do
// not fail here. Member names must stay in step with submit(), since a renamed one would silently
// arrive as empty.
Result<nlohmann::json> runImageBuild(JobContext& context) {
  BuildInput input;
  input.dockerfile = context.input.is_object() ? memberText(context.input, "dockerfile") : std::string();
  input.registryHost = context.input.is_object() ? memberText(context.input, "registry_host") : std::string();
  if (context.input.is_object()) {
    if (const auto* files = json::find(context.input, "files"); files != nullptr && files->is_array()) {
      for (const auto& file : *files) input.files.push_back({memberText(file, "path"), memberInt(file, "size")});
    }
    if (const auto* catalogue = json::find(context.input, "catalogue"); catalogue != nullptr) {
      for (auto& entry : stringsOf(*catalogue)) input.catalogue.insert(std::move(entry));
    }
  }
  return simulateBuild(input);
}

std::vector<Route> regionBuilderRoutes() {
  // One Service is shared by the four routes and pairs the token check with the answer format. A
  // route added here without it would get neither.
  auto service = std::make_shared<Service>(Service{authorize, regionAnswer});
  const std::string base = std::string(kRegionPrefix) + "/api/v1/imagebuilder";
  return {
      {"POST", base + "/create", submit, service},
      {"GET", base + "/{#build}/status", status, service},
      {"GET", base + "/{#build}/info", info, service},
      {"POST", base + "/{#build}/stop", stop, service},
  };
}

}  // namespace vantorel::sandbox::routes
