/*
 * Turns a finished build into a saved image through a fixed series of platform calls. SaveBuild
 * drives it: it reads the build's detail, picks one history of the tag, updates that history, runs
 * a debug step when a connection configuration was supplied or the build has none, and pushes the
 * history to obtain the image. Each answer goes through a decoder here that checks member types
 * and returns a small struct. Ids in these structs start at 0, and SaveBuild takes an id that is
 * not positive as missing. The first failure returns at once and no further call is made.
 */
#include "service/image_build_save.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "api/image.hpp"
#include "service/image_build_decode.hpp"
#include "service/image_builder.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"

namespace vantorel::service {
namespace {

// Keeps just the two members SaveBuild needs to choose a history; the others are decoded and
// dropped.
struct ImageBuildHistory {
  int64_t id = 0;
  int64_t tagID = 0;
};

// Every member is decoded with its type, used or not, so an answer of the
// wrong shape is refused as a whole.
Result<ImageBuildHistory> decodeHistory(const nlohmann::json& record) {
  ImageBuildHistory out;
  std::string text;
  int64_t number = 0;
  // The braced list runs every read, left to right, before the loop looks at the first result, so
  // with several bad members the earliest in the list is reported. text and number are scratch
  // targets whose contents are discarded.
  for (auto ok : {json::read(record, "id", out.id), json::read(record, "uuid", text),
                  json::read(record, "image_name", text), json::read(record, "image_tag", text),
                  json::read(record, "image_build_tag_id", out.tagID), json::read(record, "status", number),
                  json::read(record, "run_time", number), json::read(record, "image_size", number),
                  json::read(record, "created_at", text), json::read(record, "updated_at", text)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  return out;
}

Result<ImageBuildHistory> decodeHistoryText(std::string_view raw) {
  auto record = decodeRecord(raw);
  if (!record) return std::unexpected(record.error());
  return decodeHistory(*record);
}

Result<std::vector<ImageBuildHistory>> decodeHistoryList(std::string_view raw) {
  auto value = json::parse(raw);
  if (!value) return std::unexpected(value.error());
  std::vector<ImageBuildHistory> out;
  // A null list counts as empty, so SaveBuild reports that no history was found instead of a
  // decoding error.
  if (value->is_null()) return out;
  if (!value->is_array())
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type []service.imageBuildHistory",
                            value->is_object()   ? "object"
                            : value->is_string() ? "string"
                                                 : "number"));
  for (const auto& element : *value) {
    if (!element.is_object() && !element.is_null())
      return fail("json: cannot unmarshal " + std::string(element.is_array() ? "array" : "value") +
                  " into Go value of type service.imageBuildHistory");
    // One undecodable element refuses the whole list, so SaveBuild never chooses from a partial
    // one.
    auto history = decodeHistory(element);
    if (!history) return std::unexpected(history.error());
    out.push_back(*history);
  }
  return out;
}

// The typed members of a saved image record (connection types aside).
Result<SavedImageSummary> decodeSavedImage(const nlohmann::json& record) {
  SavedImageSummary s;
  for (auto ok : {json::read(record, "id", s.id), json::read(record, "uuid", s.uuid),
                  json::read(record, "name", s.name), json::read(record, "alias", s.alias),
                  json::read(record, "type", s.type), json::read(record, "access_status", s.accessStatus)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  if (const nlohmann::json* tags = json::find(record, "tags"); tags != nullptr && !tags->is_null()) {
    if (!tags->is_array())
      return fail(
          fmt::format("json: cannot unmarshal {} into Go struct field .tags of type []string", tags->type_name()));
    // Creating the list before the loop keeps an empty array distinct from an absent or null one:
    // toJson prints the first as [] and the others as null.
    s.tags.emplace();
    for (const auto& tag : *tags) {
      if (!tag.is_string() && !tag.is_null())
        return fail(
            fmt::format("json: cannot unmarshal {} into Go struct field .tags of type string", tag.type_name()));
      // A null tag becomes an empty string, so the remaining tags keep their positions.
      s.tags->push_back(tag.is_string() ? tag.get<std::string>() : std::string());
    }
  }
  return s;
}

// The two configurations are views and own no text, so the answer they came from must outlive this
// struct. SaveBuild holds detailData until it returns.
struct ImageBuildDetail {
  int64_t id = 0;
  std::string_view connConfig;
  std::string_view connConfigV2;
};

Result<ImageBuildDetail> decodeDetail(std::string_view raw) {
  auto record = decodeRecord(raw);
  if (!record) return std::unexpected(record.error());
  ImageBuildDetail out;
  std::string text;
  for (auto ok :
       {json::read(*record, "id", out.id), json::read(*record, "name", text), json::read(*record, "alias", text)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  // Taken from raw, not from record: record is destroyed on return, and views into it would
  // dangle.
  auto v1 = rawMember(raw, "conn_config");
  auto v2 = rawMember(raw, "conn_config_v2");
  if (!v1 || !v2) return std::unexpected(!v1 ? v1.error() : v2.error());
  out.connConfig = *v1;
  out.connConfigV2 = *v2;
  return out;
}

// The debug answer: {"image": saved image, "history": build history}.
struct DebugIDs {
  int64_t imageID = 0;
  int64_t historyID = 0;
};

Result<DebugIDs> decodeDebugData(std::string_view raw) {
  auto record = decodeRecord(raw);
  if (!record) return std::unexpected(record.error());
  nlohmann::json image, history;
  for (auto ok : {json::read(*record, "image", image), json::read(*record, "history", history)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  // Null is let through here; SaveBuild refuses the answer later if either id is not positive.
  // Comparing addresses tells which member name belongs in the message.
  for (const auto* member : {&image, &history}) {
    if (!member->is_object() && !member->is_null())
      return fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type struct", member->type_name(),
                              member == &image ? "image" : "history"));
  }
  // The image is decoded in full although just its id is returned, so a member of the wrong type
  // is caught at this step and not after the push.
  auto savedImage = decodeSavedImage(image);
  if (!savedImage) return std::unexpected(savedImage.error());
  auto savedHistory = decodeHistory(history);
  if (!savedHistory) return std::unexpected(savedHistory.error());
  return DebugIDs{savedImage->id, savedHistory->id};
}

}  // namespace

nlohmann::ordered_json toJson(const SaveImageBuildResult& result) {
  const auto& image = result.image;
  nlohmann::ordered_json summary = {{"id", image.id}, {"uuid", image.uuid}, {"name", image.name}};
  summary["tags"] = image.tags ? nlohmann::ordered_json(*image.tags) : nlohmann::ordered_json(nullptr);
  summary["alias"] = image.alias;
  summary["type"] = image.type;
  summary["access_status"] = image.accessStatus;
  if (!image.connectionTypes.empty()) summary["connection_types"] = image.connectionTypes;
  return {{"platform_build_id", result.platformBuildID},
          {"platform_tag_id", result.platformTagID},
          {"image", std::move(summary)}};
}

// The set removes duplicates and sorts, so the order of the values has no effect:
// {"web":1,"ssh":1} and {" ssh ":1} together give "ssh", "web".
std::vector<std::string> collectConnectionTypes(const std::vector<std::string_view>& values) {
  std::set<std::string> names;
  for (auto raw : values) {
    // An empty or malformed value adds no names rather than failing the call.
    if (isEmptyJSONValue(raw) || !json::validate(raw)) continue;
    auto members = json::objectMembers(raw);
    if (!members) continue;
    for (const auto& member : *members) {
      auto name = gofmt::trimSpace(member.name);
      if (!name.empty()) names.emplace(name);
    }
  }
  return {names.begin(), names.end()};
}

// Typed members come from the parsed record, while the two connection configurations are passed on
// as raw text, because collectConnectionTypes validates and splits them itself.
Result<SavedImageSummary> summarizeSavedImage(std::string_view raw) {
  auto record = decodeRecord(raw);
  if (!record) return std::unexpected(record.error());
  auto summary = decodeSavedImage(*record);
  if (!summary) return std::unexpected(summary.error());
  auto v1 = rawMember(raw, "conn_config");
  auto v2 = rawMember(raw, "conn_config_v2");
  if (!v1 || !v2) return std::unexpected(!v1 ? v1.error() : v2.error());
  summary->connectionTypes = collectConnectionTypes({*v2, *v1});
  return summary;
}

// buildID serves to fetch the detail and is echoed in the result; the history is chosen by tagID
// alone. From the update on, every call works on that one history.
Result<SaveImageBuildResult> ImageBuildService::SaveBuild(int64_t buildID, int64_t tagID, const std::string& connConfig,
                                                          bool connConfigSupplied) const {
  const api::Client& client = *client_;
  if (buildID <= 0) return fail("platform_build_id 必须大于 0");
  if (tagID <= 0) return fail("platform_tag_id 必须大于 0");

  auto detailData = client.ImageBuildGet(buildID);
  if (!detailData) return std::unexpected(detailData.error());
  auto detail = decodeDetail(detailData->view());
  if (!detail) return fail("解析镜像构建详情响应失败: " + detail.error().text);
  if (detail->id <= 0) return fail("解析镜像构建详情响应失败: 缺少 id");

  auto listData = client.ImageBuildHistoryList(tagID);
  if (!listData) return std::unexpected(listData.error());
  auto histories = decodeHistoryList(listData->view());
  if (!histories) return fail("解析镜像构建历史响应失败: " + histories.error().text);
  if (histories->empty()) return fail(fmt::format("未找到 tag_id={} 对应的镜像构建历史", tagID));
  std::optional<int64_t> chosen;
  for (const auto& history : *histories) {
    // The highest id wins, whatever the order of the list: with ids 7, 12 and 9 under this tag, 12
    // is chosen, and an entry 15 of another tag is skipped.
    if (history.tagID != tagID || history.id <= 0) continue;
    if (!chosen || history.id > *chosen) chosen = history.id;
  }
  if (!chosen) return fail(fmt::format("未找到 tag_id={} 对应的成功镜像构建历史", tagID));

  auto updated = client.ImageBuildHistoryUpdate(*chosen, 1);
  if (!updated) return std::unexpected(updated.error());
  auto updatedHistory = decodeHistoryText(updated->view());
  if (!updatedHistory) return fail("解析镜像构建历史更新响应失败: " + updatedHistory.error().text);
  // An answer that decodes but has no usable id still stops the save here, before the debug and
  // push calls.
  if (updatedHistory->id <= 0) return fail("解析镜像构建历史更新响应失败: 缺少 history id");

  // Three cases follow. A supplied configuration is used even when the build has its own; with
  // none supplied and none on the build, the default is used; with none supplied but one on the
  // build, the debug call is skipped.
  const bool hasOwnConfig = !isEmptyJSONValue(detail->connConfig) || !isEmptyJSONValue(detail->connConfigV2);
  if (connConfigSupplied || !hasOwnConfig) {
    const std::string config = connConfigSupplied ? connConfig : std::string(api::kDefaultConnConfig);
    // Checked before it is sent, the default included, so a rejected configuration never reaches
    // the debug call. The history update above has already been made by then.
    if (auto ok = api::ValidateConnConfig(config); !ok) return std::unexpected(ok.error());
    auto debugged = client.ImageBuildHistoryDebug(*chosen, config);
    if (!debugged) return std::unexpected(debugged.error());
    auto ids = decodeDebugData(debugged->view());
    if (!ids) return fail("解析镜像构建调试响应失败: " + ids.error().text);
    // The ids serve as proof that both records came back; the push below still uses *chosen.
    if (ids->historyID <= 0 || ids->imageID <= 0) return fail("解析镜像构建调试响应失败: 缺少 image 或 history");
  }

  auto pushed = client.ImageBuildHistoryPush(*chosen);
  if (!pushed) return std::unexpected(pushed.error());
  auto image = summarizeSavedImage(pushed->view());
  if (!image) return fail("解析镜像构建保存响应失败: " + image.error().text);
  if (image->id <= 0) return fail("解析镜像构建保存响应失败: 缺少 image id");

  SaveImageBuildResult result;
  result.platformBuildID = buildID;
  result.platformTagID = tagID;
  result.image = std::move(*image);
  return result;
}

}  // namespace vantorel::service
