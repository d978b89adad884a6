/*
 * Checks requests for course resources against what the platform offers, then passes them on. The
 * decode functions turn raw answers into plain lists and report type errors in the wording of Go's
 * JSON decoder; the fetching methods of ResourceService call the client and prefix decoding errors
 * with the kind of answer concerned. ValidateCreateRequest runs definition, flavor, image, tag and
 * connection checks in that order, and both creating and updating go through it before writing.
 * Training elements take another path: label texts are cleaned, matched against the course's label
 * groups and turned into a selector.
 */
#include "service/resource.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "support/gofmt.hpp"
#include "support/json.hpp"

namespace vantorel::service {
namespace {

// Image types of the catalogue.
constexpr int kContainerImage = 0;
constexpr int kVirtualMachineImage = 1;
// Validation looks at the first page of matches only.
constexpr int kImagePageSize = 100;
// Flavors are compared as the platform stores them: decimal texts, so equal
// values may differ in the last bits.
constexpr double kFlavorTolerance = 0.000001;

// The label key under which UpdateCourseResource stores the resource's name.
const std::string kNameLabel = "环境名称";

// ---- decoding, in the words of Go's decoder -------------------------------

std::unexpected<Error> fieldTypeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  // within() searches for the words "Go struct field ." produced here, so the two texts must
  // change together.
  return fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", json::kindName(v), field, type));
}

// For a value that has no field name, such as the whole answer. The text lacks the marker within()
// looks for, so it would pass through there unaltered.
std::unexpected<Error> valueTypeError(const nlohmann::json& v, std::string_view type) {
  return fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", json::kindName(v), type));
}

// Member errors name the field alone; inside a list they also name the list.
Status within(Status status, std::string_view parent) {
  if (status) return status;
  std::string text = status.error().text;
  const std::string_view marker = "Go struct field .";
  if (auto at = text.find(marker); at != std::string::npos) {
    // Inserts the list name right after the dot: for the parent "images_families", "field .cpu of
    // type" becomes "field .images_families.cpu of type". A text without the marker is left as it
    // is.
    text.insert(at + marker.size(), std::string(parent) + ".");
  }
  return fail(std::move(text));
}

// The whole answer: an object, or null for "everything absent".
Result<nlohmann::json> parseObject(std::string_view data, std::string_view type) {
  auto value = json::parse(data);
  if (!value) return std::unexpected(value.error());
  // `type` serves the error text only. Null is let through, so callers must cope with a root that
  // is not an object.
  if (!value->is_object() && !value->is_null()) return valueTypeError(*value, type);
  return value;
}

// Visits the elements of the array member `key` (absent or null: none),
// each an object or null as a list of records allows.
template <class Visit>
Status forEachRecord(const nlohmann::json& obj, std::string_view key, std::string_view recordType, Visit visit) {
  // The visitor sees the elements in list order, and the first error ends the walk. Records
  // visited before it have already been handled, so callers drop what they collected when this
  // fails.
  const nlohmann::json* list = json::find(obj, key);
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return fieldTypeError(*list, key, fmt::format("[]{}", recordType));
  for (const auto& element : *list) {
    // A null element passes this test and is still visited, so it takes up a place in the caller's
    // list.
    if (!element.is_object() && !element.is_null()) return fieldTypeError(element, key, recordType);
    // Only the visitor's errors need the list name added; those raised in this function already
    // carry `key`.
    if (auto ok = within(visit(element), key); !ok) return ok;
  }
  return {};
}

// Appends to `out` without clearing it, and leaves the strings read so far in place when a later
// element has the wrong type.
Status readStrings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* list = json::find(obj, key);
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return fieldTypeError(*list, key, "[]string");
  for (const auto& element : *list) {
    if (element.is_null()) {
      // Go decodes null into a string as "", so the element is kept as an empty entry and not
      // skipped.
      out.emplace_back();
    } else if (element.is_string()) {
      out.push_back(element.get<std::string>());
    } else {
      return fieldTypeError(element, key, "string");
    }
  }
  return {};
}

// Collects the member names and ignores the values, whatever their type; an empty object adds
// nothing.
Status readKeys(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* map = json::find(obj, key);
  if (map == nullptr || map->is_null()) return {};
  if (!map->is_object()) return fieldTypeError(*map, key, "map[string]interface {}");
  for (const auto& [name, value] : map->items()) out.push_back(name);
  return {};
}

// Puts the prefix in front of a failed result's text, as in "prefix: cause"; a success is handed
// on untouched.
template <class T>
Result<T> wrapped(Result<T> result, std::string_view prefix) {
  if (!result) return fail(fmt::format("{}: {}", prefix, result.error().text));
  return result;
}

}  // namespace

Result<std::vector<std::string>> decodeResourceDefinitions(std::string_view data) {
  auto root = parseObject(data, "service.resourceDefinitionList");
  if (!root) return std::unexpected(root.error());
  std::vector<std::string> identifiers;
  auto ok = forEachRecord(*root, "list", "service.resourceDefinition", [&](const nlohmann::json& record) {
    std::string identifier;
    auto st = json::read(record, "identifier", identifier);
    // Pushed before the status is examined, which does no harm: a bad status makes forEachRecord
    // fail and the whole list is discarded.
    identifiers.push_back(std::move(identifier));
    return st;
  });
  if (!ok) return std::unexpected(ok.error());
  return identifiers;
}

Result<std::vector<ImageFamily>> decodeImageFamilies(std::string_view data) {
  auto root = parseObject(data, "service.imageFamilyList");
  if (!root) return std::unexpected(root.error());
  std::vector<ImageFamily> families;
  auto ok = forEachRecord(*root, "images_families", "service.imageFamily", [&](const nlohmann::json& record) {
    ImageFamily family;
    Status st = json::read(record, "name", family.Name);
    // Each read runs only while the earlier ones succeeded, so `st` ends up holding the first
    // error. CPU and GPU core are kept as text here and parsed when containsFlavor compares them.
    if (st) st = json::read(record, "cpu", family.CPU);
    if (st) st = json::read(record, "memory", family.Memory);
    if (st) st = json::read(record, "gpu_core", family.GPUCore);
    if (st) st = json::read(record, "gpu_memory", family.GPUMemory);
    families.push_back(std::move(family));
    return st;
  });
  if (!ok) return std::unexpected(ok.error());
  return families;
}

Result<std::vector<CatalogueImage>> decodeImageList(std::string_view data) {
  auto root = parseObject(data, "service.imageList");
  if (!root) return std::unexpected(root.error());
  std::vector<CatalogueImage> images;
  auto ok = forEachRecord(*root, "images", "service.catalogueImage", [&](const nlohmann::json& record) {
    CatalogueImage image;
    Status st = json::read(record, "name", image.Name);
    if (st) st = readStrings(record, "tags", image.Tags);
    // The connection methods an image offers are the keys of conn_config; their settings are not
    // needed for validation.
    if (st) st = readKeys(record, "conn_config", image.ConnectionKeys);
    images.push_back(std::move(image));
    return st;
  });
  if (!ok) return std::unexpected(ok.error());
  return images;
}

Result<ResourceLabelOptions> decodeResourceLabels(std::string_view data) {
  auto root = parseObject(data, "map[string][]service.resourceLabelOption");
  if (!root) return std::unexpected(root.error());
  ResourceLabelOptions options;
  // A null answer means no groups, and items() below is meant for an object.
  if (root->is_null()) return options;
  for (const auto& [key, list] : root->items()) {
    // Creates the group even if its list is null or empty. A course with such a group therefore
    // does not count as having no labels in buildTrainingElementSelector; its lookup fails later
    // as a label not found.
    auto& entries = options[key];
    if (list.is_null()) continue;
    // The answer is a map and not a struct with named fields, hence the value form of the error,
    // without the group's key.
    if (!list.is_array()) return valueTypeError(list, "[]service.resourceLabelOption");
    for (const auto& element : list) {
      if (!element.is_object() && !element.is_null()) return valueTypeError(element, "service.resourceLabelOption");
      ResourceLabelOption option;
      Status st = json::read(element, "name", option.Name);
      if (st) st = json::read(element, "identifier", option.Identifier);
      if (!st) return std::unexpected(st.error());
      entries.push_back(std::move(option));
    }
  }
  return options;
}

Result<double> parseFloatField(std::string_view text) {
  const std::string_view t = gofmt::trimSpace(text);
  // Blank text counts as zero, so a family with no GPU core given matches a flavor that asks for
  // 0.
  if (t.empty()) return 0.0;
  // from_chars reads an optional '-' only; a decimal text may carry '+'.
  std::string_view digits = t;
  // "+1.5" is parsed as "1.5". A lone "+" leaves nothing, which the checks on digits.empty() below
  // turn into a syntax error.
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(digits.data(), last, value);
  // Once the plus is removed, "+-1" would read as a valid "-1". A changed length shows that a sign
  // was dropped, so a minus right after it is refused.
  const bool doubleSign = digits.size() != t.size() && !digits.empty() && digits.front() == '-';
  // The range case applies only if the number reaches the end of the text; "1e999x" overflows too,
  // but its trailing "x" makes it a syntax error.
  if (!digits.empty() && !doubleSign && ec == std::errc::result_out_of_range && end == last) {
    // Too small to represent is zero; too large is Go's range error.
    if (auto rounded = gofmt::parseDecimalFloat(t)) return *rounded;
    return fail(fmt::format("strconv.ParseFloat: parsing {}: value out of range", gofmt::quote(t)));
  }
  // from_chars stops at the first character it cannot use and still reports success: for "1.5x" it
  // reads 1.5 and `end` points at "x". Comparing with `last` rejects such text.
  if (digits.empty() || doubleSign || ec != std::errc() || end != last) {
    return fail(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", gofmt::quote(t)));
  }
  return value;
}

bool containsFlavor(const std::vector<ImageFamily>& families, const api::ResourceFlavorInfo& flavor) {
  for (const auto& family : families) {
    auto cpu = parseFloatField(family.CPU);
    auto gpuCore = parseFloatField(family.GPUCore);
    // A family whose numbers cannot be parsed is passed over, so one bad catalogue entry does not
    // block a match further on.
    if (!cpu || !gpuCore) continue;
    // The two core counts are compared with a tolerance, the two memory values exactly. A computed
    // 0.1 + 0.2 matches "0.3", while 0.5 and 0.51 are 0.01 apart and do not match.
    if (std::fabs(*cpu - flavor.CPU) < kFlavorTolerance && family.Memory == flavor.Memory &&
        std::fabs(*gpuCore - flavor.GPUCore) < kFlavorTolerance && family.GPUMemory == flavor.GPUMemory) {
      return true;
    }
  }
  return false;
}

Result<std::vector<std::string>> normalizeLabels(const std::vector<std::string>& labels) {
  if (labels.empty()) return fail("label 不能为空");
  std::vector<std::string> kept;
  for (const auto& label : labels) {
    std::string trimmed(gofmt::trimSpace(label));
    // One blank label fails the whole list, where dropping it would quietly select by fewer labels
    // than were given.
    if (trimmed.empty()) return fail("label 不能为空");
    // Duplicates are judged after trimming and the first place is kept: " a", "b", "a" gives "a",
    // "b".
    if (std::find(kept.begin(), kept.end(), trimmed) == kept.end()) kept.push_back(std::move(trimmed));
  }
  return kept;
}

// Returns the group key with the option's name. The label must equal the name exactly, so pass one
// cleaned by normalizeLabels.
Result<std::pair<std::string, std::string>> matchResourceLabel(const ResourceLabelOptions& options,
                                                               const std::string& label) {
  std::size_t matches = 0;
  std::pair<std::string, std::string> found;
  for (const auto& [key, entries] : options) {
    for (const auto& option : entries) {
      if (option.Name == label) {
        ++matches;
        // Overwritten on each hit, so `found` has meaning only when the count ends at exactly one.
        found = {key, option.Name};
      }
    }
  }
  if (matches == 0) return fail(fmt::format("未找到资源标签 {}", gofmt::quote(label)));
  // Two hits are ambiguous whether they lie in different groups or in the same one, since hits are
  // counted and not groups.
  if (matches > 1) return fail(fmt::format("资源标签 {} 存在歧义，无法自动确定 selector 分组", gofmt::quote(label)));
  return found;
}

Result<std::vector<std::string>> ResourceService::resourceDefinitions() const {
  auto data = client_.ResourceDefinitionList();
  if (!data) return std::unexpected(data.error());
  // A failed request was returned above as it came; the prefix marks answers that arrived but
  // could not be decoded. The decoder returns its own strings, so nothing refers to `data`
  // afterwards.
  return wrapped(decodeResourceDefinitions(data->view()), "解析资源定义响应失败");
}

Result<std::vector<ImageFamily>> ResourceService::imageFamilies(bool virtualMachine) const {
  // The flag picks the image type, so container and virtual machine flavors are fetched
  // separately.
  auto data = client_.ImageFlavors(virtualMachine ? kVirtualMachineImage : kContainerImage);
  if (!data) return std::unexpected(data.error());
  return wrapped(decodeImageFamilies(data->view()), "解析镜像规格响应失败");
}

Result<CatalogueImage> ResourceService::findImage(const std::string& name, bool virtualMachine) const {
  auto data = client_.ImageList(1, kImagePageSize, name, virtualMachine ? kVirtualMachineImage : kContainerImage);
  if (!data) return std::unexpected(data.error());
  auto images = wrapped(decodeImageList(data->view()), "解析镜像列表响应失败");
  if (!images) return std::unexpected(images.error());
  for (auto& image : *images) {
    // The platform gets the name as a filter, but the image is accepted only on exact equality, so
    // a similar name is never taken in its place. Moving it out is fine, as the list is local.
    if (image.Name == name) return std::move(image);
  }
  return fail(fmt::format("未找到镜像 {}", gofmt::quote(name)));
}

Result<ResourceLabelOptions> ResourceService::resourceLabels(int64_t courseID) const {
  auto data = client_.ResourceLabelList(courseID);
  if (!data) return std::unexpected(data.error());
  return wrapped(decodeResourceLabels(data->view()), "解析资源标签响应失败");
}

// Makes up to three requests, one after another, and stops at the first check that fails, so later
// requests are spared and the message names one problem. It writes nothing itself.
Status ResourceService::ValidateCreateRequest(const api::ResourceCreateRequest& request) const {
  auto definitions = resourceDefinitions();
  if (!definitions) return std::unexpected(definitions.error());
  // Compared as given, without trimming, so an identifier with stray spaces passes only if the
  // definitions contain it in that very form.
  if (std::find(definitions->begin(), definitions->end(), request.Identifier) == definitions->end()) {
    return fail(fmt::format("identifier {} 不存在于资源定义中", gofmt::quote(request.Identifier)));
  }

  const std::string_view kind = gofmt::trimSpace(request.Identifier);
  if (kind != "vm" && kind != "container") {
    return fail(fmt::format("identifier {} 暂不支持当前镜像型资源创建流程", gofmt::quote(request.Identifier)));
  }
  // Decides the image type for both lookups below, so the flavor and the image are checked in the
  // same catalogue.
  const bool virtualMachine = kind == "vm";

  auto families = imageFamilies(virtualMachine);
  if (!families) return std::unexpected(families.error());
  const auto& flavor = request.FlavorInfo;
  if (!containsFlavor(*families, flavor)) {
    return fail(fmt::format("规格不合法，未找到匹配项: cpu={} memory={} gpu_core={} gpu_memory={}",
                            gofmt::formatG(flavor.CPU), flavor.Memory, gofmt::formatG(flavor.GPUCore),
                            flavor.GPUMemory));
  }

  auto image = findImage(request.ImageName, virtualMachine);
  if (!image) return std::unexpected(image.error());
  // The tag must match exactly. An image without tags fails here for any request.
  if (std::find(image->Tags.begin(), image->Tags.end(), request.ImageTag) == image->Tags.end()) {
    return fail(fmt::format("镜像 {} 不存在 tag {}", gofmt::quote(request.ImageName), gofmt::quote(request.ImageTag)));
  }
  // A request without connections skips the loop and is valid; otherwise the first one the image
  // does not offer is reported.
  for (const auto& connection : request.Connections) {
    const auto& offered = image->ConnectionKeys;
    if (std::find(offered.begin(), offered.end(), connection) == offered.end()) {
      return fail(fmt::format("镜像 {} 不支持连接方式 {}", gofmt::quote(request.ImageName), gofmt::quote(connection)));
    }
  }
  return {};
}

Result<api::RawJson> ResourceService::CreateCourseResource(int64_t courseID,
                                                           const api::ResourceCreateRequest& request) const {
  // The request goes on to the client unchanged: validation answers yes or no and does not tidy
  // any values.
  if (auto ok = ValidateCreateRequest(request); !ok) return std::unexpected(ok.error());
  return client_.ResourceCreate(courseID, request);
}

Result<api::RawJson> ResourceService::UpdateCourseResource(int64_t courseID, int64_t resourceID,
                                                           const api::ResourceCreateRequest& request) const {
  if (auto ok = ValidateCreateRequest(request); !ok) return std::unexpected(ok.error());
  // The resource is updated first and its name label second, so a refused update leaves the label
  // alone. The answer of the update is dropped; the caller receives that of the label edit.
  if (auto updated = client_.ResourceUpdate(courseID, resourceID, request); !updated) {
    return std::unexpected(updated.error());
  }
  return client_.ResourceLabelsEdit(courseID, resourceID, {{kNameLabel, request.Name}});
}

Result<api::ResourceSelector> ResourceService::buildTrainingElementSelector(
    int64_t courseID, const std::vector<std::string>& labels) const {
  // Cleaned before the request for labels, so an empty list or a blank label is reported without
  // contacting the platform.
  auto cleaned = normalizeLabels(labels);
  if (!cleaned) return std::unexpected(cleaned.error());
  auto options = resourceLabels(courseID);
  if (!options) return std::unexpected(options.error());
  if (options->empty()) return fail(fmt::format("课程 {} 没有可用的资源标签", courseID));
  api::ResourceSelector selector;
  for (const auto& label : *cleaned) {
    auto match = matchResourceLabel(*options, label);
    if (!match) return std::unexpected(match.error());
    // Each label becomes an entry of its own holding a single pair of group key and name: labels
    // "a" and "b" give two entries in that order, even if both belong to one group.
    selector.push_back({{match->first, match->second}});
  }
  return selector;
}

Result<api::RawJson> ResourceService::CreateTrainingElementResource(int64_t courseID, int64_t elementID,
                                                                    const std::vector<std::string>& labels) const {
  // The course id serves only to look up the labels; the selector is then set on the element. A
  // label that is missing or ambiguous returns here, before anything is written.
  auto selector = buildTrainingElementSelector(courseID, labels);
  if (!selector) return std::unexpected(selector.error());
  return client_.TrainingElementSetResourceSelector(elementID, *selector);
}

}  // namespace vantorel::service
