/*
 * Checks the two free-form settings of an image save and sends the image requests. The validators
 * return a Status with a user-facing message and perform no I/O. ImageSave fills in defaults, runs
 * the flavor check and then posts; the connection check is a separate function that it does not
 * call.
 */
#include "api/image.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "api/client.hpp"
#include "support/json.hpp"

namespace vantorel::api {
namespace {

// The pattern is compiled once, on first use, and shared by later calls. It accepts 4CPU_4096M and
// 0.25CPU_512M, but not .5CPU_512M, because a digit must come before the point.
const RE2& minFlavorPattern() {
  static const RE2 pattern(R"(^\d+(?:\.\d+)?CPU_\d+M$)");
  return pattern;
}

constexpr std::string_view kConnConfigNotJSON =
    R"(conn_config 必须是合法的 JSON 字符串，通常可省略；如需显式传入，应使用新版格式，例如 {"console":{"param":[]}})";
constexpr std::string_view kConnConfigEmpty =
    R"(conn_config 必须是连接类型到参数表单的对象，通常可省略；例如 {"console":{"param":[]}})";
constexpr std::string_view kConnTypeNotObject =
    R"(conn_config 每个连接类型的值必须是对象并包含 param 数组，通常可省略；例如 {"console":{"param":[]}})";
constexpr std::string_view kConnTypeNoParam =
    R"(conn_config 每个连接类型必须包含 param 数组，通常可省略；例如 {"console":{"param":[]}})";
constexpr std::string_view kParamNotArray =
    R"(conn_config 每个连接类型的 param 必须是数组，通常可省略；例如 {"console":{"param":[]}})";

bool isNull(std::string_view raw) { return raw == "null"; }

// The members of a raw object where a repeated name keeps its last value,
// as decoding into a map does; nullopt when the value is not an object.
// `null` reads as an object without members.
std::optional<std::vector<json::Member>> mapMembers(std::string_view raw) {
  if (isNull(raw)) return std::vector<json::Member>{};
  auto members = json::objectMembers(raw);
  if (!members) return std::nullopt;
  std::vector<json::Member> unique;
  // Maps each name to its index in unique, so a repeat overwrites the value in place and the order
  // of first appearance is kept. Members a=1, b=2, a=3 come out as a=3, b=2.
  std::unordered_map<std::string, std::size_t> position;
  for (auto& member : *members) {
    auto [it, inserted] = position.try_emplace(member.name, unique.size());
    if (inserted) {
      unique.push_back(std::move(member));
    } else {
      unique[it->second].value = member.value;
    }
  }
  return unique;
}

}  // namespace

Status ValidateImageMinFlavor(std::string_view minFlavor) {
  if (!RE2::FullMatch(minFlavor, minFlavorPattern())) {
    return fail("min_flavor 格式错误，应为 <CPU>CPU_<内存>M，例如 0.25CPU_512M 或 4CPU_4096M");
  }
  return {};
}

Status ValidateConnConfig(std::string_view connConfig) {
  // Must come first: valid JSON holds at least one non-blank character, so both searches below
  // find a position.
  if (!json::validate(connConfig)) return fail(std::string(kConnConfigNotJSON));
  const std::size_t start = connConfig.find_first_not_of(" \t\r\n");
  const std::size_t end = connConfig.find_last_not_of(" \t\r\n");
  // Trimmed because the null test compares the exact text, which surrounding blanks would defeat.
  auto types = mapMembers(connConfig.substr(start, end - start + 1));
  if (!types) return fail(std::string(kConnConfigNotJSON));
  // Both {} and null end here, since mapMembers reads null as an object without members.
  if (types->empty()) return fail(std::string(kConnConfigEmpty));
  for (const auto& type : *types) {
    // A connection type set to null likewise has no members, so it fails below for lacking param,
    // not for being a non-object.
    auto form = mapMembers(type.value);
    if (!form) return fail(std::string(kConnTypeNotObject));
    const json::Member* param = nullptr;
    for (const auto& member : *form) {
      if (member.name == "param") param = &member;
    }
    if (param == nullptr) return fail(std::string(kConnTypeNoParam));
    // One character is enough to recognise an array, as the whole text has already been validated.
    // A null param is accepted, while {"console":{"param":{}}} is refused.
    if (!isNull(param->value) && param->value.front() != '[') return fail(std::string(kParamNotArray));
  }
  return {};
}

Result<RawJson> Client::ImageList(int64_t page, int64_t pageSize, const std::string& name,
                                  std::optional<int64_t> imagesType) const {
  Params query{{"page", std::to_string(page)}, {"page_size", std::to_string(pageSize)}};
  if (!name.empty()) query["name"] = name;
  if (imagesType) query["images_type"] = std::to_string(*imagesType);
  return Get(fmt::format("{}/tenant/{}/image/list", baseApi_, tenantUUID_), query);
}

Result<RawJson> Client::ImageFlavors(int64_t imageType) const {
  return Get(fmt::format("{}/tenant/{}/image-families/list", baseApi_, tenantUUID_),
             {{"type", std::to_string(imageType)}});
}

Result<RawJson> Client::ImageSave(const std::string& imageName, const std::string& imageTag,
                                  const std::string& connConfig, const std::string& minFlavor) const {
  // The default is filled in before the check, so it passes through the same validation as a
  // caller's flavor.
  const std::string flavor = minFlavor.empty() ? std::string(kDefaultMinFlavor) : minFlavor;
  if (auto valid = ValidateImageMinFlavor(flavor); !valid) return std::unexpected(valid.error());
  // The ordered type keeps the members in the order they are assigned; plain json would sort them
  // by name.
  nlohmann::ordered_json body;
  body["image_name"] = imageName;
  body["image_tag"] = imageTag;
  body["conn_config"] = connConfig.empty() ? std::string(kDefaultConnConfig) : connConfig;
  body["min_flavor"] = flavor;
  return PostJSON(fmt::format("{}/tenant/{}/image-builder/image/save", baseApi_, tenantUUID_), body);
}

}  // namespace vantorel::api
