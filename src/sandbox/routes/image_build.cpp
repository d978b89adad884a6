// Image builds on the platform side: the build record, its tags with their
// Dockerfile and context files, the build payload that sends a tag to the
// region image builder, and the histories that turn a finished build into a
// catalogue image (mark, debug with a connection configuration, push).
#include "sandbox/routes/image_build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>

#include "sandbox/object_store.hpp"
#include "sandbox/routes/catalogue.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/routes.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

// Takes an image from build definition to catalogue entry. A build owns tags, and a tag owns
// context files, payloads and build histories, each stored as a child record of its parent.
// createPayload stores what is to be built and gives the client the reference and the region
// builder's access data. Build status is not kept in the history: regionBuildStatus derives it
// from the job table each time, and mark, debug and push go ahead only when it is "success". A
// push needs a connection configuration, taken from a debug step or from an earlier push of the
// same build.
constexpr std::string_view kBuildLabel = "镜像构建";
constexpr std::string_view kTagLabel = "镜像构建标签";
constexpr std::string_view kHistoryLabel = "镜像构建历史";
// Used by pushHistory when the catalogue has no flavor for the image yet; it has the form that the
// catalogue's own save endpoint demands.
constexpr std::string_view kDefaultMinFlavor = "4CPU_4096M";
constexpr int64_t kMarkedSuccess = 1;

std::string randomHex(std::size_t length) {
  // One engine per thread, seeded on its first use there, so concurrent requests need no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(kDigits[engine() % 16]);
  return out;
}

// Empty text counts as blank too, because the search then finds nothing.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The platform's own rules for build names and tags, checked again here
// because any client may call the endpoints.
bool validName(std::string_view name) {
  // The length is tested first, so name[0] is not read on an empty name. "a1" passes; "a", "1a"
  // and "Ab" do not.
  if (name.size() < 2 || name.size() > 128 || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return lowerOrDigit(c) || c == '.' || c == '_' || c == '-'; });
}

// Looser than validName: upper case, a single character and a leading digit are fine, so "7.9" is
// a valid tag.
bool validTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 128) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    // The cast matters because isalnum is undefined for negative values, which bytes of non-ASCII
    // text can have as plain char.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
  });
}

// A relative path inside the build context without "." or ".." elements.
bool validContextPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  // Checks one element per round. For "app/main.py", 11 characters long, the ends are 3 and 11,
  // and start becomes 4 and then 12, which stops the loop. find gives npos after the last slash,
  // and min turns that into the path's size.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    // An empty part comes from a doubled slash, as in "a//b".
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Absent, zero and negative ids are all refused as missing; a value of the wrong type keeps the
// error from jsonInt.
Out<int64_t> requiredId(const nlohmann::json& body, std::string_view name) {
  auto value = jsonInt(body, name);
  if (!value) return std::unexpected(value.error());
  if (!*value || **value <= 0) return badRequest(fmt::format("缺少参数 {}", name));
  return **value;
}

Out<nlohmann::json> historyOf(Ctx& ctx, const nlohmann::json& body) {
  auto id = requiredId(body, "history_id");
  if (!id) return std::unexpected(id.error());
  return mustGet(ctx.records, kind::kBuildHistory, *id, kHistoryLabel);
}

// Saving needs a build that ended well.
Out<nlohmann::json> succeededHistory(Ctx& ctx, const nlohmann::json& body) {
  auto history = historyOf(ctx, body);
  if (!history) return history;
  // Asks the job table at this moment, so a build that is still queued or running is refused now
  // and can be accepted on a later call.
  const std::string status = regionBuildStatus(ctx.jobs, *history);
  if (status != "success") {
    return badRequest(fmt::format("构建 {} 的状态是 {}，只有成功的构建才能保存", memberInt(*history, "id"), status));
  }
  return history;
}

// null and {} both count as no configuration. createBuild stores null in both configuration
// members, so a fresh build has none.
bool hasConfig(const nlohmann::json& value) { return value.is_object() && !value.empty(); }

// ---- build, tag, Dockerfile, files ----------------------------------------

Out<nlohmann::json> createBuild(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto name = jsonText(*body, "name");
  auto alias = jsonText(*body, "alias");
  auto readme = jsonText(*body, "readme");
  auto type = jsonInt(*body, "type");
  auto isWin = jsonInt(*body, "is_win");
  // Collects a pointer to each error, null where the member was read well, and returns the first
  // in this order. The pointers refer to the locals above, which outlive the loop.
  for (const Refusal* bad : {name ? nullptr : &name.error(), alias ? nullptr : &alias.error(),
                             readme ? nullptr : &readme.error(), type ? nullptr : &type.error(),
                             isWin ? nullptr : &isWin.error()}) {
    if (bad != nullptr) return std::unexpected(*bad);
  }
  if (!*name || !validName(**name)) {
    return badRequest("name 必须以小写英文字母开头，长度 2-128，且仅允许小写字母、数字、连字符(-)、下划线(_)和点(.)");
  }
  const int64_t imageType = type->value_or(kContainerImage);
  if (imageType != kContainerImage && imageType != kVirtualMachineImage) return badRequest("参数 type 必须是 0 或 1");
  // vm_image and content are stored as the JSON that came in, without a type check; when absent
  // they become null.
  const nlohmann::json* vmImage = json::find(*body, "vm_image");
  const nlohmann::json* content = json::find(*body, "content");
  // An absent or empty alias falls back to the name. **alias is read only when the text is not
  // empty, so the optional holds a value there.
  return ctx.records.insert(kind::kImageBuild, 0,
                            {{"name", **name},
                             {"alias", alias->value_or("").empty() ? **name : **alias},
                             {"type", imageType},
                             {"is_win", isWin->value_or(0)},
                             {"readme", readme->value_or("")},
                             {"content", content != nullptr ? *content : nlohmann::json(nullptr)},
                             {"vm_image", vmImage != nullptr ? *vmImage : nlohmann::json(nullptr)},
                             {"conn_config", nullptr},
                             {"conn_config_v2", nullptr}});
}

// Tag names are unique within one build, compared exactly, so "V1" and "v1" can both exist. The
// Dockerfile starts empty and is filled in by updateTag.
Out<nlohmann::json> createTag(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto buildId = requiredId(*body, "build_id");
  if (!buildId) return std::unexpected(buildId.error());
  auto name = jsonText(*body, "name");
  if (!name) return std::unexpected(name.error());
  auto build = mustGet(ctx.records, kind::kImageBuild, *buildId, kBuildLabel);
  if (!build) return build;
  if (!*name || !validTag(**name)) return badRequest("tag 仅允许字母、数字、连字符(-)、下划线(_)和点(.)，长度 1-128");
  for (const auto& tag : ctx.records.list(kind::kBuildTag, *buildId)) {
    if (memberText(tag, "name") == **name) return badRequest(fmt::format("镜像构建 {} 已有标签 {}", *buildId, **name));
  }
  return ctx.records.insert(kind::kBuildTag, *buildId, {{"build_id", *buildId}, {"name", **name}, {"dockerfile", ""}});
}

Out<nlohmann::json> updateTag(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto tag = mustGet(ctx.records, kind::kBuildTag, ctx.id("tag"), kTagLabel);
  if (!tag) return tag;
  auto dockerfile = jsonText(*body, "dockerfile");
  if (!dockerfile) return std::unexpected(dockerfile.error());
  // blank only decides on refusal; accepted text is stored untouched, with its leading and
  // trailing white space.
  if (!*dockerfile || blank(**dockerfile)) return badRequest("dockerfile 不能为空");
  (*tag)["dockerfile"] = **dockerfile;
  ctx.records.put(kind::kBuildTag, *tag);
  return ctx.records.get(kind::kBuildTag, ctx.id("tag")).value_or(*tag);
}

// The path a file takes in the build context, with the bare name standing in for a missing path.
// Validation and the search for replaced files both use it, so they agree on what the same file
// is.
std::string contextPathOf(const nlohmann::json& file) {
  const std::string path = memberText(file, "path");
  return path.empty() ? memberText(file, "name") : path;
}

// Works in two phases: every file is checked and collected first, then old records are removed and
// new ones inserted. One bad entry therefore refuses the request before any record changes.
Out<nlohmann::json> storeFiles(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto tagId = requiredId(*body, "tag_id");
  if (!tagId) return std::unexpected(tagId.error());
  auto parent = jsonText(*body, "parent");
  if (!parent) return std::unexpected(parent.error());
  auto tag = mustGet(ctx.records, kind::kBuildTag, *tagId, kTagLabel);
  if (!tag) return tag;
  const nlohmann::json* files = json::find(*body, "files");
  if (files == nullptr || !files->is_array() || files->empty()) return badRequest("files 必须是非空数组");
  std::vector<nlohmann::json> accepted;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const nlohmann::json& file = (*files)[i];
    if (!file.is_object()) return badRequest(fmt::format("files[{}] 必须是对象", i));
    // parent is given once per request and copied into each file's record.
    nlohmann::json record = {{"tag_id", *tagId}, {"parent", parent->value_or("")}};
    for (const char* key : {"name", "type", "path", "address"}) {
      auto text = jsonText(file, key);
      // Repeats the reader's message behind the position, so the client learns which entry of the
      // array is wrong.
      if (!text) return badRequest(fmt::format("files[{}].{}", i, text.error().message));
      record[key] = text->value_or("");
    }
    auto size = jsonInt(file, "size");
    if (!size) return badRequest(fmt::format("files[{}].{}", i, size.error().message));
    // An absent size becomes -1 and is refused like a negative one, so **size below always has a
    // value. Zero is allowed, for empty files.
    if (size->value_or(-1) < 0) return badRequest(fmt::format("files[{}].size 必须是非负整数", i));
    record["size"] = **size;
    const std::string name = memberText(record, "name");
    // The name must be a single path element; folders belong in path.
    if (name.empty() || name.find('/') != std::string::npos) return badRequest(fmt::format("files[{}].name 无效", i));
    const std::string address = memberText(record, "address");
    if (address.empty()) return badRequest(fmt::format("files[{}].address 不能为空", i));
    // The address is the object key the upload was granted; the file must
    // be there, complete.
    std::error_code ec;
    if (!ctx.objects.exists(address)) return badRequest(fmt::format("files[{}] 未上传到对象存储: {}", i, address));
    // The error_code form does not throw if the size cannot be read. In that case the returned
    // number means nothing, so ec is tested first and the message shows 0.
    const auto stored = std::filesystem::file_size(ctx.objects.fileOf(address), ec);
    if (ec || static_cast<int64_t>(stored) != **size) {
      return badRequest(fmt::format("files[{}] 的大小 {} 与对象存储中的 {} 不符", i, **size, ec ? 0 : stored));
    }
    // Checked after the fallback to the name, so a name of ".." without a path is refused here as
    // well.
    const std::string path = contextPathOf(record);
    if (!validContextPath(path)) return badRequest(fmt::format("files[{}].path 必须是构建上下文内的相对路径: {}", i, path));
    accepted.push_back(std::move(record));
  }
  // A file registered again under the same context path replaces the old one.
  for (const auto& old : ctx.records.list(kind::kBuildFile, *tagId)) {
    const std::string path = contextPathOf(old);
    if (std::any_of(accepted.begin(), accepted.end(), [&](const auto& f) { return contextPathOf(f) == path; })) {
      ctx.records.removeTree(memberInt(old, "id"));
    }
  }
  for (auto& record : accepted) ctx.records.insert(kind::kBuildFile, *tagId, std::move(record));
  // Returns all files of the tag, including those registered by earlier requests.
  return listOf(ctx.records.list(kind::kBuildFile, *tagId));
}

// Builds a tree of build, tags and files for the answer. The nested members are added to copies
// and not written back, so the stored records stay flat.
Out<nlohmann::json> showBuild(Ctx& ctx) {
  auto build = mustGet(ctx.records, kind::kImageBuild, ctx.id("build"), kBuildLabel);
  if (!build) return build;
  nlohmann::json tags = nlohmann::json::array();
  for (auto& tag : ctx.records.list(kind::kBuildTag, ctx.id("build"))) {
    // The id is read before the tag is moved into the array on the next line.
    tag["files"] = ctx.records.list(kind::kBuildFile, memberInt(tag, "id"));
    tags.push_back(std::move(tag));
  }
  (*build)["tags"] = std::move(tags);
  return build;
}

// ---- the payload that hands a tag to the region builder --------------------

Out<nlohmann::json> createPayload(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto tagId = requiredId(*body, "tag_id");
  if (!tagId) return std::unexpected(tagId.error());
  auto baseId = jsonText(*body, "base_image_id");
  auto baseTag = jsonText(*body, "base_image_tag");
  auto dockerfile = jsonText(*body, "dockerfile");
  for (const Refusal* bad : {baseId ? nullptr : &baseId.error(), baseTag ? nullptr : &baseTag.error(),
                             dockerfile ? nullptr : &dockerfile.error()}) {
    if (bad != nullptr) return std::unexpected(*bad);
  }
  // The base image id is required, while its tag may be left out and is then stored as empty text.
  if (!*baseId || (*baseId)->empty()) return badRequest("缺少参数 base_image_id");
  if (!*dockerfile || blank(**dockerfile)) return badRequest("dockerfile 不能为空");
  auto tag = mustGet(ctx.records, kind::kBuildTag, *tagId, kTagLabel);
  if (!tag) return tag;
  // Without a registry the image reference built below would have no host in front, so the request
  // stops before anything is stored.
  if (registryHost(ctx.records).empty()) return badRequest("镜像仓库未开通，不能构建镜像");
  // The build is found through the tag, so the client sends only tag_id.
  const int64_t buildId = memberInt(*tag, "build_id");
  auto build = mustGet(ctx.records, kind::kImageBuild, buildId, kBuildLabel);
  if (!build) return build;

  const std::string nonce = randomHex(32);
  // Keeps a copy of the request's own Dockerfile; the one saved on the tag is neither read nor
  // changed here. A later updateTag therefore does not alter a payload already created.
  auto stored = ctx.records.insert(
      kind::kBuildPayload, *tagId,
      {{"tag_id", *tagId},
       {"build_id", buildId},
       {"dockerfile", **dockerfile},
       {"base_image_id", **baseId},
       {"base_image_tag", baseTag->value_or("")},
       {"image", buildImageReference(ctx.records, memberText(*build, "name"), memberText(*tag, "name"))},
       {"nonce", nonce}});
  // The encoded text carries only two ids and the nonce; Dockerfile, base image and target
  // reference stay in the stored record. The same nonce is in both, so the two can be matched.
  const std::string payload =
      base64::encode(json::marshal(nlohmann::json{{"payload_id", stored["id"]}, {"tag_id", *tagId}, {"nonce", nonce}}));
  // The region URL starts with the origin of the current request, so the client gets an address
  // under the host it is already using.
  return nlohmann::json{{"payload", payload},
                        {"build_config",
                         {{"url", requestOrigin(ctx.request()) + std::string(kRegionPrefix)},
                          {"token", regionBuilderToken(ctx.records)},
                          {"apis",
                           {{"create_build", kCreateBuildPath},
                            {"build_status", kBuildStatusPath},
                            {"stop_build", kStopBuildPath},
                            {"get_build_info", kBuildInfoPath}}}}}};
}

// ---- histories: list, mark, debug, push ----------------------------------

Out<nlohmann::json> listHistories(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto tagId = requiredId(*body, "tag_id");
  if (!tagId) return std::unexpected(tagId.error());
  // The tag is looked up only to refuse an unknown id, which would otherwise look like a tag
  // without builds.
  auto tag = mustGet(ctx.records, kind::kBuildTag, *tagId, kTagLabel);
  if (!tag) return tag;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& history : ctx.records.list(kind::kBuildHistory, *tagId)) out.push_back(historyView(ctx.jobs, history));
  return out;
}

Out<nlohmann::json> markHistory(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto status = jsonInt(*body, "status");
  if (!status) return std::unexpected(status.error());
  // An absent status becomes -1 and is refused too. Marking sets just the flag; the status in the
  // answer still comes from the job.
  if (status->value_or(-1) != kMarkedSuccess) return badRequest("status 只能是 1（标记为构建成功）");
  auto history = succeededHistory(ctx, *body);
  if (!history) return history;
  (*history)["marked"] = true;
  ctx.records.put(kind::kBuildHistory, *history);
  return historyView(ctx.jobs, *ctx.records.get(kind::kBuildHistory, memberInt(*history, "id")));
}

// The members that a debug preview and the pushed image have in common, so both describe the image
// alike. The readme becomes the description, and the configuration goes under both of its keys.
nlohmann::json imageMembers(const nlohmann::json& build, const nlohmann::json& config) {
  return {{"alias", memberText(build, "alias")}, {"type", memberInt(build, "type")},
          {"conn_config", config},               {"conn_config_v2", config},
          {"description", memberText(build, "readme")}};
}

Out<nlohmann::json> debugHistory(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto text = jsonText(*body, "conn_config");
  if (!text) return std::unexpected(text.error());
  auto history = succeededHistory(ctx, *body);
  if (!history) return history;
  auto config = parseConnConfig(text->value_or(""));
  if (!config) return config;
  const int64_t historyId = memberInt(*history, "id");
  (*history)["conn_config"] = *config;
  // Stored on the history because pushHistory looks there first, so a debug step overrides the
  // configuration kept on the build.
  ctx.records.put(kind::kBuildHistory, *history);
  auto build = mustGet(ctx.records, kind::kImageBuild, memberInt(*history, "build_id"), kBuildLabel);
  if (!build) return build;

  // The image as it will be saved, kept below the history until the push.
  nlohmann::json preview = imageMembers(*build, *config);
  // access_status is 0 for the preview, and pushHistory sets it to 1 for the catalogue image.
  preview.update(nlohmann::json{{"name", memberText(*build, "name")},
                                {"tags", nlohmann::json::array({memberText(*history, "image_tag")})},
                                {"access_status", 0}});
  auto previous = ctx.records.list(kind::kBuildDebugImage, historyId);
  nlohmann::json image;
  // A history keeps one preview: the first debug call creates it, and later calls update it in
  // place. preview has no uuid or id in that case, so update leaves the existing ones alone.
  if (previous.empty()) {
    preview["uuid"] = newUUID();
    image = ctx.records.insert(kind::kBuildDebugImage, historyId, std::move(preview));
  } else {
    image = std::move(previous.front());
    image.update(preview);
    ctx.records.put(kind::kBuildDebugImage, image);
  }
  // Read again after the write, so the answer shows the history as stored.
  auto saved = ctx.records.get(kind::kBuildHistory, historyId);
  return nlohmann::json{{"image", std::move(image)}, {"history", historyView(ctx.jobs, *saved)}};
}

Out<nlohmann::json> pushHistory(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto history = succeededHistory(ctx, *body);
  if (!history) return history;
  auto build = mustGet(ctx.records, kind::kImageBuild, memberInt(*history, "build_id"), kBuildLabel);
  if (!build) return build;
  // Looks for a configuration from the most specific place outward: this history, then
  // conn_config_v2 of the build, then conn_config. A member that does not exist reads as null
  // here, which hasConfig rejects, so the search moves on.
  nlohmann::json config = (*history)["conn_config"];
  if (!hasConfig(config)) config = (*build)["conn_config_v2"];
  if (!hasConfig(config)) config = (*build)["conn_config"];
  if (!hasConfig(config)) return badRequest("构建没有连接配置，请先调试 (histories/debug) 给出 conn_config");

  const std::string name = memberText(*build, "name");
  nlohmann::json extra = imageMembers(*build, config);
  extra["access_status"] = 1;
  // A uuid is made only when the catalogue image has none. Otherwise it is left out of extra, and
  // storeImage's update then keeps the old one, so an image keeps its uuid across pushes.
  if (auto existing = findImage(ctx.records, name); !existing || memberText(*existing, "uuid").empty()) {
    extra["uuid"] = newUUID();
  }
  // storeImage always writes the flavor, so the known one must be passed back in to survive. An
  // image saved with 0.5CPU_1024M keeps that value, while a new one gets the default.
  const std::string flavor = [&] {
    auto existing = findImage(ctx.records, name);
    const std::string known = existing ? memberText(*existing, "min_flavor") : std::string();
    return known.empty() ? std::string(kDefaultMinFlavor) : known;
  }();
  // config is copied rather than moved because the build record still needs it below.
  auto image = storeImage(ctx.records, name, memberText(*history, "image_tag"), config, flavor, extra);

  // The build keeps the configuration, so its next tags save without a debug step.
  (*build)["conn_config_v2"] = config;
  ctx.records.put(kind::kImageBuild, *build);
  (*history)["pushed_image_id"] = image["id"];
  // Written last, since the image id exists only once storeImage has returned.
  ctx.records.put(kind::kBuildHistory, *history);
  return image;
}

}  // namespace

// Makes a random version 4 UUID from 32 hex digits.
std::string newUUID() {
  std::string hex = randomHex(32);
  // Digit 12 holds the version, and digit 16 the variant, which must be 8, 9, a or b. The next
  // line maps the random character there onto those four: '7' has code 55, and 55 % 4 = 3 gives
  // 'b'.
  hex[12] = '4';
  hex[16] = "89ab"[static_cast<unsigned char>(hex[16]) % 4];
  // Cuts the digits into groups of 8, 4, 4, 4 and 12; the last substr takes the rest from position
  // 20.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// Creates the token on first use and stores it; later calls return the stored one, so every
// payload hands out the same token while that record exists.
std::string regionBuilderToken(Records& records) {
  auto all = records.list(kind::kRegionBuilder);
  if (!all.empty()) return memberText(all.front(), "token");
  const std::string token = "rb-" + randomHex(40);
  records.insert(kind::kRegionBuilder, 0, {{"token", token}});
  return token;
}

// Returns the address up to its first slash: "host:5000/team" gives "host:5000". Without a slash
// find yields npos and the whole address is returned. An empty result is how createPayload
// recognises that no registry is set up.
std::string registryHost(Records& records) {
  auto all = records.list(kind::kHarbor);
  if (all.empty()) return {};
  std::string addr = memberText(all.front(), "addr");
  return addr.substr(0, addr.find('/'));
}

// Uses the full address, path included, unlike registryHost: "host:5000/team" with name "app" and
// tag "1.0" gives "host:5000/team/app:1.0". With no registry record the text would begin with a
// slash, so callers check registryHost first.
std::string buildImageReference(Records& records, std::string_view name, std::string_view tag) {
  auto all = records.list(kind::kHarbor);
  const std::string addr = all.empty() ? std::string() : memberText(all.front(), "addr");
  return fmt::format("{}/{}:{}", addr, name, tag);
}

std::string regionBuildStatus(JobTable& jobs, const nlohmann::json& history) {
  // A stop is only accepted while the build runs, so it outranks the job.
  if (memberInt(history, "stopped_ms") > 0) return "stopped";
  auto job = jobs.view(memberInt(history, "job_id"));
  // A history whose job is no longer in the table counts as failed, so it cannot be marked,
  // debugged or pushed.
  if (!job) return "failed";
  // Every final state other than "success" is reported as failed.
  if (job->final()) return job->state == "success" ? "success" : "failed";
  // An unfinished job counts as queued for the first quarter of its progress: 0.2 is "queued",
  // 0.25 is already "building".
  return job->progress < 0.25 ? "queued" : "building";
}

nlohmann::json historyView(JobTable& jobs, const nlohmann::json& history) {
  const std::string status = regionBuildStatus(jobs, history);
  // Code 0 covers both "queued" and "building", so clients cannot tell these two apart from the
  // number.
  const int64_t code = status == "success" ? 1 : status == "failed" ? 2 : status == "stopped" ? 3 : 0;
  auto job = jobs.view(memberInt(history, "job_id"));
  // A finished job is timed to its due time, so its run time stops growing; otherwise the clock
  // runs up to now. The max keeps the end from falling before the start.
  const int64_t end = job && job->final() ? std::max(job->dueMs, job->createdMs) : nowMs();
  // Whole seconds, rounded down: created at 10000 ms and due at 72500 ms gives 62. Without a job
  // the run time is 0.
  const int64_t runTime = job ? std::max<int64_t>(0, (end - job->createdMs) / 1000) : 0;
  int64_t size = 0;
  // The size comes from the job's result and stays 0 until the job has succeeded.
  if (job && job->state == "success" && job->result.is_object()) size = memberInt(job->result, "image_size");
  return {{"id", memberInt(history, "id")},
          {"uuid", memberText(history, "uuid")},
          {"image_name", memberText(history, "image_name")},
          {"image_tag", memberText(history, "image_tag")},
          {"image_build_tag_id", memberInt(history, "image_build_tag_id")},
          {"status", code},
          {"run_time", runTime},
          {"image_size", size},
          {"marked", history.value("marked", false)},
          {"created_at", memberText(history, "created_at")},
          {"updated_at", memberText(history, "updated_at")}};
}

// The names in {#tag} and {#build} must match what updateTag and showBuild pass to ctx.id. The
// other handlers here that need an id take it from the request body.
std::vector<Route> imageBuildRoutes() {
  const std::string base = "/api/tenant/{tenant}";
  return {
      {"POST", base + "/image-builder/store", createBuild},
      {"POST", base + "/image-builder/tags/store", createTag},
      {"POST", base + "/image-builder/tags/{#tag}/update", updateTag},
      {"POST", base + "/image-builder/files/store", storeFiles},
      {"GET", base + "/image-builder/{#build}/show", showBuild},
      {"POST", base + "/image/v3/builder/create-build-payload", createPayload},
      {"POST", base + "/image-builder/histories/list", listHistories},
      {"POST", base + "/image-builder/histories/update", markHistory},
      {"POST", base + "/image-builder/histories/debug", debugHistory},
      {"POST", base + "/image-builder/histories/push", pushHistory},
  };
}

}  // namespace vantorel::sandbox::routes
