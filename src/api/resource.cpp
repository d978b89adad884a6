/*
 * Builds and sends the requests that manage the resources of a course and those tied to training
 * elements. ResourceCreate and ResourceUpdate share one chain: withDefaults fills a copy, toJson
 * writes it out in a fixed member order, and PostJSON sends it. Label and selector maps go through
 * sortedObject instead. Nothing here validates a request, so that has to happen before the call.
 */
#include "api/resource.hpp"

#include <fmt/format.h>

#include "api/client.hpp"
#include "support/gofmt.hpp"

namespace vantorel::api {
namespace {

// Resources hang off a content item; for a course the content type is 0.
constexpr int kCourseContentType = 0;

// A text map goes out like a Go map: members in ascending byte order, which
// is std::map's own order.
nlohmann::ordered_json sortedObject(const std::map<std::string, std::string>& map) {
  // Starting from an object makes an empty map go out as {} and not as null.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

}  // namespace

// ordered_json keeps insertion order, so the order of the assignments is the order of the members
// sent; moving a line changes the body. The members are written unconditionally, so an empty text
// goes out as "" and is not omitted.
nlohmann::ordered_json ResourceCreateRequest::toJson() const {
  nlohmann::ordered_json env = nlohmann::ordered_json::array();
  for (const auto& e : Env) {
    // Starts as null and turns into an object at the first assignment by key.
    nlohmann::ordered_json entry;
    entry["name"] = e.Name;
    entry["value"] = e.Value;
    env.push_back(std::move(entry));
  }
  nlohmann::ordered_json flavor;
  flavor["cpu"] = FlavorInfo.CPU;
  flavor["memory"] = FlavorInfo.Memory;
  flavor["gpu_core"] = FlavorInfo.GPUCore;
  flavor["gpu_memory"] = FlavorInfo.GPUMemory;
  nlohmann::ordered_json config;
  config["hostname"] = Config.Hostname;
  config["is_open_hostname"] = Config.OpenHostname;
  config["is_allow_public_ip"] = Config.AllowPublicIP;

  nlohmann::ordered_json body;
  body["identifier"] = Identifier;
  body["name"] = Name;
  body["description"] = Description;
  body["image_name"] = ImageName;
  body["image_tag"] = ImageTag;
  // Set before the loop so that a request without connections still sends an empty array; with the
  // loop alone the member would be missing.
  body["connections"] = nlohmann::ordered_json::array();
  for (const auto& c : Connections) body["connections"].push_back(c);
  body["flavor_info"] = std::move(flavor);
  body["config"] = std::move(config);
  body["cmd"] = Cmd;
  body["env"] = std::move(env);
  body["use_type"] = UseType;
  return body;
}

// Works on a copy and leaves the caller's request as it was. A description of "  " with the name
// "web" becomes "web"; a description with any visible text is kept untrimmed. If the name is blank
// too, the description stays blank.
ResourceCreateRequest ResourceCreateRequest::withDefaults() const {
  ResourceCreateRequest copy = *this;
  if (gofmt::trimSpace(copy.Description).empty()) copy.Description = copy.Name;
  if (gofmt::trimSpace(copy.UseType).empty()) copy.UseType = "nothing";
  return copy;
}

Result<RawJson> Client::ResourceDefinitionList() const {
  return Get(fmt::format("{}/tenant/{}/resource/definition", baseApi_, tenantUUID_));
}

// Course 12 leads to content/12/type/0/contentresource/create. toJson fills in nothing itself, so
// withDefaults has to run before it.
Result<RawJson> Client::ResourceCreate(int64_t courseID, const ResourceCreateRequest& request) const {
  return PostJSON(fmt::format("{}/tenant/{}/content/{}/type/{}/contentresource/create", baseApi_, tenantUUID_, courseID,
                              kCourseContentType),
                  request.withDefaults().toJson());
}

// Sends the same full body as ResourceCreate, not a difference. A caller changing one value has to
// supply the others too, and a blank description is again replaced by the name.
Result<RawJson> Client::ResourceUpdate(int64_t courseID, int64_t resourceID,
                                       const ResourceCreateRequest& request) const {
  return PostJSON(fmt::format("{}/tenant/{}/content/{}/type/{}/contentresource/{}/edit", baseApi_, tenantUUID_,
                              courseID, kCourseContentType, resourceID),
                  request.withDefaults().toJson());
}

// The map is sent as a whole under `labels`; an empty one goes out as {"labels":{}}.
Result<RawJson> Client::ResourceLabelsEdit(int64_t courseID, int64_t resourceID,
                                           const std::map<std::string, std::string>& labels) const {
  nlohmann::ordered_json body;
  body["labels"] = sortedObject(labels);
  return PostJSON(fmt::format("{}/tenant/{}/content/{}/type/{}/contentresource/{}/labels/edit", baseApi_, tenantUUID_,
                              courseID, kCourseContentType, resourceID),
                  body);
}

Result<RawJson> Client::ResourceList(int64_t courseID) const {
  return Get(fmt::format("{}/tenant/{}/content/{}/type/{}/contentresource/list", baseApi_, tenantUUID_, courseID,
                         kCourseContentType));
}

Result<RawJson> Client::ResourceLabelList(int64_t courseID) const {
  return Get(fmt::format("{}/tenant/{}/content/{}/type/{}/contentresource/label/list", baseApi_, tenantUUID_, courseID,
                         kCourseContentType));
}

// A POST whose path names both the course and the resource; the ids do not appear in the body.
Result<RawJson> Client::ResourceDelete(int64_t courseID, int64_t resourceID) const {
  return PostJSON(fmt::format("{}/tenant/{}/content/{}/type/{}/contentresource/{}/delete", baseApi_, tenantUUID_,
                              courseID, kCourseContentType, resourceID),
                  std::string("{}"));
}

// The entries keep the caller's order, while the keys inside each are sorted: [{b, a}, {c}] goes
// out as [{a, b}, {c}]. An empty selector is sent as an empty array.
Result<RawJson> Client::TrainingElementSetResourceSelector(
    int64_t elementID, const std::vector<std::map<std::string, std::string>>& selector) const {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : selector) entries.push_back(sortedObject(entry));
  nlohmann::ordered_json body;
  body["selector"] = std::move(entries);
  return PostJSON(
      fmt::format("{}/v2/tenant/{}/element/training/{}/set/resource/selector", baseApi_, tenantUUID_, elementID), body);
}

// The type and id form neighbouring path segments: ("training", 5) gives
// element/training/5/content/resource/list.
Result<RawJson> Client::ElementResourceList(const std::string& elementType, int64_t elementID) const {
  return Get(fmt::format("{}/v2/tenant/{}/element/{}/{}/content/resource/list", baseApi_, tenantUUID_, elementType,
                         elementID));
}

}  // namespace vantorel::api
