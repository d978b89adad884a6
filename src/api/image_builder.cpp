/*
 * Checks the name and tag of an image build and sends the build requests to the platform. The two
 * validators work on text alone, and the Client methods here do not call them, so a caller has to
 * validate first. The Client methods put the tenant UUID and sometimes an id into the path, gather
 * the rest in an ordered JSON body and hand both to PostJSON; ImageBuildGet needs no body and uses
 * Get.
 */
#include "api/image_builder.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "api/client.hpp"
#include "support/gofmt.hpp"

namespace vantorel::api {
namespace {

// Compiled on the first call and reused afterwards; the initialisation of a function-local static
// is thread-safe. One leading letter plus 1 to 127 further characters gives the 2 to 128 of the
// length rule: "a" fails, "a1" passes.
const RE2& namePattern() {
  static const RE2 pattern("^[a-z][a-z0-9._-]{1,127}$");
  return pattern;
}

// Has no upper length, so the limit of 128 rests on the size check in ValidateImageBuildTag.
// Unlike a name, a tag may start with a digit, a capital or a sign.
const RE2& tagPattern() {
  static const RE2 pattern("^[A-Za-z0-9._-]+$");
  return pattern;
}

}  // namespace

// The trimmed view stays local and the Status does not carry it, so a caller that accepts " web "
// has to trim before sending.
Status ValidateImageBuildName(std::string_view name) {
  name = gofmt::trimSpace(name);
  if (name.empty()) return fail("name 不能为空");
  // size() counts bytes: a lone three-byte UTF-8 character passes here and is turned down by the
  // pattern.
  if (name.size() < 2 || name.size() > 128) return fail("name 长度必须为 2-128 个字符");
  // PartialMatch covers the whole name because the pattern is anchored at both ends.
  if (!RE2::PartialMatch(name, namePattern()))
    return fail("name 必须以小写英文字母开头，且仅允许小写字母、数字、连字符(-)、下划线(_)和点(.)");
  return {};
}

Status ValidateImageBuildTag(std::string_view tag) {
  tag = gofmt::trimSpace(tag);
  if (tag.empty()) return fail("tag 不能为空");
  if (tag.size() > 128) return fail("tag 长度不能超过 128 个字符");
  if (!RE2::PartialMatch(tag, tagPattern())) return fail("tag 仅允许字母、数字、连字符(-)、下划线(_)和点(.)");
  return {};
}

Result<RawJson> Client::ImageBuildCreate(const ImageBuildCreateRequest& request) const {
  nlohmann::ordered_json body = {
      {"name", request.name}, {"alias", request.alias}, {"type", request.type}, {"is_win", request.isWin}};
  if (!request.readme.empty()) body["readme"] = request.readme;
  // Left out when the optional is unset; an optional holding an empty value is still sent.
  // vm_image below differs: it goes out as null when unset.
  if (request.content) body["content"] = nlohmann::ordered_json(*request.content);
  body["vm_image"] = request.vmImage ? nlohmann::ordered_json(*request.vmImage) : nlohmann::ordered_json(nullptr);
  return PostJSON(fmt::format("{}/tenant/{}/image-builder/store", baseApi_, tenantUUID_), body);
}

Result<RawJson> Client::ImageBuildTagCreate(int64_t buildID, const std::string& name) const {
  nlohmann::ordered_json body = {{"build_id", buildID}, {"name", name}};
  return PostJSON(fmt::format("{}/tenant/{}/image-builder/tags/store", baseApi_, tenantUUID_), body);
}

Result<RawJson> Client::ImageBuildTagUpdate(int64_t tagID, const std::string& dockerfile) const {
  nlohmann::ordered_json body = {{"dockerfile", dockerfile}};
  return PostJSON(fmt::format("{}/tenant/{}/image-builder/tags/{}/update", baseApi_, tenantUUID_, tagID), body);
}

Result<RawJson> Client::ImageBuildCreatePayload(const ImageBuildCreatePayloadRequest& request) const {
  nlohmann::ordered_json body = {{"base_image_id", request.baseImageID},
                                 {"base_image_tag", request.baseImageTag},
                                 {"dockerfile", request.dockerfile},
                                 {"tag_id", request.tagID}};
  return PostJSON(fmt::format("{}/tenant/{}/image/v3/builder/create-build-payload", baseApi_, tenantUUID_), body);
}

Result<RawJson> Client::ImageBuildFilesStore(int64_t tagID, const std::string& parent,
                                             const std::vector<ImageBuildFilesStoreFile>& files) const {
  // Starting from an array keeps `files` a JSON array when no file is given; a default-constructed
  // value would go out as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& file : files) {
    list.push_back({{"name", file.name},
                    {"size", file.size},
                    {"type", file.type},
                    {"path", file.path},
                    {"address", file.address}});
  }
  nlohmann::ordered_json body = {{"tag_id", tagID}, {"parent", parent}, {"files", std::move(list)}};
  return PostJSON(fmt::format("{}/tenant/{}/image-builder/files/store", baseApi_, tenantUUID_), body);
}

Result<RawJson> Client::ImageBuildGet(int64_t buildID) const {
  return Get(fmt::format("{}/tenant/{}/image-builder/{}/show", baseApi_, tenantUUID_, buildID));
}

Result<RawJson> Client::ImageBuildHistoryList(int64_t tagID) const {
  nlohmann::ordered_json body = {{"tag_id", tagID}};
  return PostJSON(fmt::format("{}/tenant/{}/image-builder/histories/list", baseApi_, tenantUUID_), body);
}

Result<RawJson> Client::ImageBuildHistoryUpdate(int64_t historyID, int64_t status) const {
  nlohmann::ordered_json body = {{"history_id", historyID}, {"status", status}};
  return PostJSON(fmt::format("{}/tenant/{}/image-builder/histories/update", baseApi_, tenantUUID_), body);
}

// connConfig stays text inside the body: its JSON is escaped as one string value, not nested as an
// object.
Result<RawJson> Client::ImageBuildHistoryDebug(int64_t historyID, const std::string& connConfig) const {
  nlohmann::ordered_json body = {{"history_id", historyID}, {"conn_config", connConfig}};
  return PostJSON(fmt::format("{}/tenant/{}/image-builder/histories/debug", baseApi_, tenantUUID_), body);
}

Result<RawJson> Client::ImageBuildHistoryPush(int64_t historyID) const {
  nlohmann::ordered_json body = {{"history_id", historyID}};
  return PostJSON(fmt::format("{}/tenant/{}/image-builder/histories/push", baseApi_, tenantUUID_), body);
}

}  // namespace vantorel::api
