/*
 * Takes a build request through local checks, platform records and a final submission to the
 * region builder. Read-only work comes first: names are trimmed and validated, files prepared, the
 * registry address looked up and the Dockerfile's image references rewritten. StartBuild then
 * creates the build, hangs a tag on the returned build id, and stores the Dockerfile and files
 * under the tag id, so these calls cannot be reordered. The platform answers with a payload plus
 * the region's URL, token and paths, and those drive the submission. Each failure returns at once
 * with its error, and success gathers both sets of ids into one result that toJson prints.
 */
#include "service/image_build_start.hpp"

#include <fmt/format.h>

#include "api/image_builder.hpp"
#include "api/region_image_builder.hpp"
#include "service/image_build_decode.hpp"
#include "service/image_builder.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"

namespace vantorel::service {
namespace {

// Returns an owned copy, so the result does not depend on the buffer behind the view.
std::string trimmed(std::string_view s) {
  return std::string(gofmt::trimSpace(s));
}

bool blank(std::string_view s) {
  return gofmt::trimSpace(s).empty();
}

// Removes the whole run of slashes: "host//" becomes "host" and "/" becomes empty. The empty test
// must come first, because back() on an empty string is undefined.
std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Reads an id the rest of the build hangs on; a record without one would
// send the next steps to an id the platform never gave out.
Result<int64_t> decodeID(const api::RawJson& data, std::string_view what) {
  // Both failure paths, a record that does not decode and an id of the wrong kind, get the
  // caller's `what` as prefix, so the message names the step that broke.
  auto record = decodeRecord(data.view());
  int64_t id = 0;
  if (record) {
    if (auto ok = json::read(*record, "id", id); !ok) return fail(fmt::format("{}: {}", what, ok.error().text));
  } else {
    return fail(fmt::format("{}: {}", what, record.error().text));
  }
  // `id` starts at 0, so an id that was never filled in is refused here together with zero and
  // negative ones.
  if (id <= 0) return fail(fmt::format("{}: 缺少 id", what));
  return id;
}

// The fields stay empty unless the answer fills them; validateCreateBuildPayload decides
// afterwards which of them may be blank.
struct BuildPayload {
  std::string payload;
  std::string url;
  std::string token;
  std::string createBuild;
  std::string buildStatus;
  std::string stopBuild;
  std::string getBuildInfo;
};

Result<BuildPayload> decodeBuildPayload(std::string_view raw) {
  auto record = decodeRecord(raw);
  if (!record) return std::unexpected(record.error());
  BuildPayload out;
  nlohmann::json config, apis;
  // The braced list is evaluated left to right and completely before the loop body first runs.
  // That order matters: `config` must be read before `url`, `token` and `apis`, and `apis` before
  // the four paths. Later reads still run after a failed one, but the error returned is the first
  // in list order.
  for (auto ok :
       {json::read(*record, "payload", out.payload), json::read(*record, "build_config", config),
        json::read(config, "url", out.url), json::read(config, "token", out.token), json::read(config, "apis", apis),
        json::read(apis, "create_build", out.createBuild), json::read(apis, "build_status", out.buildStatus),
        json::read(apis, "stop_build", out.stopBuild), json::read(apis, "get_build_info", out.getBuildInfo)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace

// ordered_json keeps insertion order, so the order of the statements and initializers here is the
// order of the printed keys.
nlohmann::ordered_json toJson(const StartImageBuildResult& result) {
  nlohmann::ordered_json prepared;
  prepared["name"] = {
      {"name", result.name.name}, {"alias", result.name.alias}, {"alias_defaulted", result.name.aliasDefaulted}};
  prepared["dockerfile_rewrites"] = rewritesToJSON(result.dockerfileRewrites);
  if (!result.files.empty()) {
    auto files = nlohmann::ordered_json::array();
    for (const auto& file : result.files) files.push_back(toJson(file));
    prepared["files"] = std::move(files);
  }
  // Each entry is a two-item list starting with a string, which is what makes nlohmann build an
  // object instead of an array; an entry of another shape would change the whole output.
  return {{"build_id", result.buildID},
          {"region_build_id", result.buildID},
          {"platform_build_id", result.platformBuildID},
          {"platform_tag_id", result.platformTagID},
          {"build_uuid", result.buildUUID},
          {"region_url", result.regionURL},
          {"region_token", result.regionToken},
          {"status_api", result.statusAPI},
          {"info_api", result.infoAPI},
          {"prepared", std::move(prepared)}};
}

Result<PreparedImageBuildName> prepareImageBuildName(std::string_view alias, std::string_view name) {
  PreparedImageBuildName out;
  out.name = trimmed(name);
  // The name is validated before the alias is looked at, so an alias taken from it below is a name
  // that has already passed.
  if (auto ok = api::ValidateImageBuildName(out.name); !ok) return std::unexpected(ok.error());
  out.alias = trimmed(alias);
  // An alias of "  " with the name " web " gives "web" for both and sets aliasDefaulted; an alias
  // equal to the name but typed in leaves the flag false.
  if (out.alias.empty()) {
    out.alias = out.name;
    out.aliasDefaulted = true;
  }
  return out;
}

Status validateStartImageBuildRequest(const PreparedImageBuildName& name, std::string_view tag,
                                      std::string_view dockerfile) {
  // Repeats the check made by prepareImageBuildName, so the function also holds for a struct that
  // was filled in by hand.
  if (auto ok = api::ValidateImageBuildName(name.name); !ok) return ok;
  if (auto ok = api::ValidateImageBuildTag(tag); !ok) return ok;
  if (blank(dockerfile)) return fail("dockerfile 不能为空");
  return {};
}

std::string extractHarborAddr(std::string_view harbor) {
  auto value = json::parse(harbor);
  // Text that does not parse, a value of another type and a blank address all end as an empty
  // string, not as an error; callers have to allow for that.
  if (!value) return {};
  if (value->is_object()) {
    std::string addr;
    // Trimming comes before the slashes are cut, since a space after the last slash would hide it:
    // " host/ " becomes "host/" and then "host".
    if (json::read(*value, "addr", addr) && !blank(addr)) return withoutTrailingSlashes(trimmed(addr));
    return {};
  }
  if (value->is_string() && !blank(value->get_ref<const std::string&>()))
    return withoutTrailingSlashes(trimmed(value->get_ref<const std::string&>()));
  return {};
}

// The last three parameters are unnamed because their values decide nothing here. StartBuild puts
// default paths in place of blank status and info paths.
Status validateCreateBuildPayload(std::string_view payload, std::string_view url, std::string_view token,
                                  std::string_view createBuild, std::string_view /*buildStatus*/,
                                  std::string_view /*stopBuild*/, std::string_view /*getBuildInfo*/) {
  if (blank(payload)) return fail("构建 payload 为空");
  if (blank(url)) return fail("构建配置缺少 region url");
  if (blank(token)) return fail("构建配置缺少 region token");
  if (blank(createBuild)) return fail("构建配置缺少 create_build 接口");
  return {};
}

Result<std::string> ensureRepositoryReady(const api::Client& client) {
  auto data = client.RepositoryDetail();
  if (!data) {
    // The refusal is recognised by the start of the error text, so this branch depends on the
    // client keeping "[403]" at the front of its messages. Other errors pass through unchanged.
    if (data.error().text.starts_with("[403]")) return fail("未开通虚拟资源制作能力");
    return std::unexpected(data.error());
  }
  auto harbor = rawMember(data->view(), "harbor");
  if (!harbor) return fail("解析镜像仓库信息响应失败: " + harbor.error().text);
  // An empty member means there is no registry and stops the build. A member that has content but
  // no address still succeeds, with an empty string as the address.
  if (isEmptyJSONValue(*harbor)) return fail("镜像仓库未开通，不允许执行镜像构建");
  return extractHarborAddr(*harbor);
}

Result<StartImageBuildResult> ImageBuildService::StartBuild(const StartImageBuildRequest& request) const {
  // The client is dereferenced without a test, so a service constructed with a null client, which
  // status and wait allow, must not be used to start builds.
  const api::Client& client = *client_;
  auto name = prepareImageBuildName(request.alias, request.name);
  if (!name) return std::unexpected(name.error());
  if (auto ok = validateStartImageBuildRequest(*name, request.tag, request.dockerfile); !ok)
    return std::unexpected(ok.error());
  // Files, registry and Dockerfile are settled while nothing has been written yet, so an error in
  // any of them leaves no half-made build behind.
  auto files = prepareImageBuildFiles(client, request.files);
  if (!files) return std::unexpected(files.error());
  auto harbor = ensureRepositoryReady(client);
  if (!harbor) return std::unexpected(harbor.error());
  auto dockerfile = prepareDockerfilePlatformImageRefs(request.dockerfile, *harbor);
  if (!dockerfile) return std::unexpected(dockerfile.error());

  // From here on every step leaves its record on the platform.
  api::Client::ImageBuildCreateRequest create;
  create.name = name->name;
  create.alias = name->alias;
  create.readme = trimmed(request.readme);
  auto build = client.ImageBuildCreate(create);
  if (!build) return std::unexpected(build.error());
  auto buildID = decodeID(*build, "解析镜像构建任务响应失败");
  if (!buildID) return std::unexpected(buildID.error());

  auto tag = client.ImageBuildTagCreate(*buildID, trimmed(request.tag));
  if (!tag) return std::unexpected(tag.error());
  auto tagID = decodeID(*tag, "解析镜像构建标签响应失败");
  if (!tagID) return std::unexpected(tagID.error());

  // The rewritten Dockerfile is stored, not the one in the request; the payload request below
  // sends the same text, which keeps the record and the build in step.
  if (auto ok = client.ImageBuildTagUpdate(*tagID, dockerfile->dockerfile); !ok) return std::unexpected(ok.error());

  auto uploaded = uploadAndStoreImageBuildFiles(client, *tagID, *files);
  if (!uploaded) return std::unexpected(uploaded.error());

  api::Client::ImageBuildCreatePayloadRequest payloadRequest;
  payloadRequest.baseImageID = kBuildBaseImageID;
  payloadRequest.baseImageTag = kBuildBaseImageTag;
  payloadRequest.dockerfile = dockerfile->dockerfile;
  payloadRequest.tagID = *tagID;
  auto payloadData = client.ImageBuildCreatePayload(payloadRequest);
  if (!payloadData) return std::unexpected(payloadData.error());
  auto payload = decodeBuildPayload(payloadData->view());
  if (!payload) return fail("解析构建 payload 响应失败: " + payload.error().text);
  // Checked before the region client is constructed, because the URL and token given to it come
  // from this payload.
  if (auto ok = validateCreateBuildPayload(payload->payload, payload->url, payload->token, payload->createBuild,
                                           payload->buildStatus, payload->stopBuild, payload->getBuildInfo);
      !ok)
    return std::unexpected(ok.error());

  api::RegionImageBuildClient region(payload->url, payload->token);
  auto submitted = region.SubmitBuild(payload->createBuild, payload->payload);
  if (!submitted) return std::unexpected(submitted.error());
  // `submission` doubles as the error carrier: a failed read replaces the record with the error,
  // the next read is then skipped, and one message below covers the three ways to fail.
  auto submission = decodeRecord(*submitted);
  StartImageBuildResult result;
  if (submission) {
    if (auto ok = json::read(*submission, "build_id", result.buildID); !ok) submission = std::unexpected(ok.error());
  }
  if (submission) {
    if (auto ok = json::read(*submission, "build_uuid", result.buildUUID); !ok)
      submission = std::unexpected(ok.error());
  }
  if (!submission) return fail("解析 region 构建提交响应失败: " + submission.error().text);
  // Without an id the build cannot be followed; saying so beats printing 0.
  if (result.buildID <= 0) return fail("解析 region 构建提交响应失败: 缺少 build_id");

  // The region and the platform number builds separately: buildID came from the region's answer,
  // while these two are the ids the platform gave out above.
  result.platformBuildID = *buildID;
  result.platformTagID = *tagID;
  result.regionURL = payload->url;
  result.regionToken = payload->token;
  // A blank path is replaced here, so the printed result carries a path to query even when the
  // platform named none.
  result.statusAPI = blank(payload->buildStatus) ? std::string(api::kDefaultBuildStatusPath) : payload->buildStatus;
  result.infoAPI = blank(payload->getBuildInfo) ? std::string(api::kDefaultBuildInfoPath) : payload->getBuildInfo;
  // The moves come last, after the final reads of the name, the Dockerfile and the payload.
  result.name = std::move(*name);
  result.dockerfileRewrites = std::move(dockerfile->rewrites);
  result.files = std::move(*uploaded);
  return result;
}

}  // namespace vantorel::service
