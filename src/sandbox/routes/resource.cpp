// Lab resources of a course, their labels, and the label selector of a
// training element. Writes are checked against the catalogues the way the
// platform checks them: definition, flavor, image, tag and connections.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "sandbox/routes/catalogue.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/routes.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

// The name that mustGet() is given for a resource, for use in its refusal.
constexpr std::string_view kLabel = "课程资源";
// The one content type whose resources are served here; course() answers other values in the path
// with a 404.
constexpr int64_t kCourseContentType = 0;

// The resource kinds offered to clients. Being listed does not make a kind usable in
// readRequest(): that accepts "container" and "vm", and uses this list to choose which refusal the
// others get.
nlohmann::json definitions() {
  return listOf({{{"identifier", "container"}, {"name", "容器"}, {"description", "容器镜像环境"}},
                 {{"identifier", "vm"}, {"name", "虚拟机"}, {"description", "虚拟机镜像环境"}},
                 {{"identifier", "YonBIP"}, {"name", "YonBIP"}, {"description", "外部业务系统环境"}}});
}

// The entry check of the course routes: the content type must be supported and the course must
// exist. Callers mostly need its error, not the course it returns.
Out<nlohmann::json> course(Ctx& ctx) {
  if (ctx.id("type") != kCourseContentType) return notFound(fmt::format("内容类型 {} 不支持资源", ctx.id("type")));
  return mustGet(ctx.records, kind::kCourse, ctx.id("course"), "课程");
}

// Loads the resource of the path and makes sure that it belongs to the course of the path. Ids are
// looked up without regard to the course, so without the comparison one course's path could reach
// another course's resource. A mismatch is reported as not found.
Out<nlohmann::json> ownResource(Ctx& ctx) {
  auto owner = course(ctx);
  if (!owner) return owner;
  auto resource = mustGet(ctx.records, kind::kResource, ctx.id("resource"), kLabel);
  if (!resource) return resource;
  if (memberInt(*resource, "course_id") != ctx.id("course")) {
    return notFound(fmt::format("课程资源 {} 不属于课程 {}", ctx.id("resource"), ctx.id("course")));
  }
  return resource;
}

// Families hold these figures as text. A missing one counts as 0, which equals what a request that
// leaves the figure out asks for.
double familyNumber(const nlohmann::json& family, std::string_view name) {
  const std::string text = memberText(family, name);
  return text.empty() ? 0.0 : std::strtod(text.c_str(), nullptr);
}

// Decodes and checks a create or edit body; the result holds the members
// of the stored resource that come from the request.
Out<nlohmann::json> readRequest(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  nlohmann::json out;
  // Absent texts are stored as empty ones, so each key exists in the result and the later reads by
  // key need no check. A value of the wrong type is refused and not converted.
  for (const char* key : {"identifier", "name", "description", "image_name", "image_tag", "cmd", "use_type"}) {
    auto text = jsonText(*body, key);
    if (!text) return std::unexpected(text.error());
    out[key] = text->value_or("");
  }
  if (out["name"].get<std::string>().empty()) return badRequest("缺少参数 name");

  const auto* connections = json::find(*body, "connections");
  if (connections == nullptr || !connections->is_array() || connections->empty()) {
    return badRequest("参数 connections 必须是非空的字符串数组");
  }
  for (const auto& c : *connections) {
    if (!c.is_string()) return badRequest("参数 connections 必须是非空的字符串数组");
  }
  out["connections"] = *connections;

  // Stands in for an absent flavor_info or config. It must outlive the references f and c, which
  // bind either to it or to the request's own object; with it the member reads below need no
  // special case and yield their defaults.
  const nlohmann::json empty = nlohmann::json::object();
  const auto* flavor = json::find(*body, "flavor_info");
  if (flavor != nullptr && !flavor->is_object()) return badRequest("参数 flavor_info 必须是对象");
  const nlohmann::json& f = flavor != nullptr ? *flavor : empty;
  auto cpu = jsonNumber(f, "cpu");
  auto memory = jsonInt(f, "memory");
  auto gpuCore = jsonNumber(f, "gpu_core");
  auto gpuMemory = jsonInt(f, "gpu_memory");
  if (!cpu) return std::unexpected(cpu.error());
  if (!memory) return std::unexpected(memory.error());
  if (!gpuCore) return std::unexpected(gpuCore.error());
  if (!gpuMemory) return std::unexpected(gpuMemory.error());
  out["flavor_info"] = {{"cpu", cpu->value_or(0)},
                        {"memory", memory->value_or(0)},
                        {"gpu_core", gpuCore->value_or(0)},
                        {"gpu_memory", gpuMemory->value_or(0)}};

  const auto* config = json::find(*body, "config");
  if (config != nullptr && !config->is_object()) return badRequest("参数 config 必须是对象");
  const nlohmann::json& c = config != nullptr ? *config : empty;
  auto hostname = jsonText(c, "hostname");
  auto openHostname = jsonInt(c, "is_open_hostname");
  auto publicIP = jsonInt(c, "is_allow_public_ip");
  if (!hostname) return std::unexpected(hostname.error());
  if (!openHostname) return std::unexpected(openHostname.error());
  if (!publicIP) return std::unexpected(publicIP.error());
  out["config"] = {{"hostname", hostname->value_or("")},
                   {"is_open_hostname", openHostname->value_or(0)},
                   {"is_allow_public_ip", publicIP->value_or(0)}};

  nlohmann::json env = nlohmann::json::array();
  // An explicit null counts as absent and gives an empty list, unlike flavor_info and config,
  // where null is refused because it is not an object.
  if (const auto* given = json::find(*body, "env"); given != nullptr && !given->is_null()) {
    if (!given->is_array()) return badRequest("参数 env 必须是数组");
    for (const auto& entry : *given) {
      if (!entry.is_object()) return badRequest("参数 env 的每一项必须是 {name, value} 对象");
      auto name = jsonText(entry, "name");
      auto value = jsonText(entry, "value");
      if (!name) return std::unexpected(name.error());
      if (!value) return std::unexpected(value.error());
      if (name->value_or("").empty()) return badRequest("参数 env 的 name 不能为空");
      // The name can be dereferenced twice here because the test above has already returned for an
      // absent or empty one. A missing value is allowed and becomes empty text.
      env.push_back({{"name", **name}, {"value", value->value_or("")}});
    }
  }
  out["env"] = std::move(env);
  // The description falls back to the name, which was found non-empty above, so a stored resource
  // always has one.
  if (out["description"].get<std::string>().empty()) out["description"] = out["name"];
  if (out["use_type"].get<std::string>().empty()) out["use_type"] = "nothing";

  // The catalogue checks.
  const std::string identifier = out["identifier"];
  // Two different refusals: an identifier missing from definitions() is unknown, while one listed
  // there, such as "YonBIP", exists but cannot be backed by an image.
  if (identifier != "container" && identifier != "vm") {
    bool defined = false;
    for (const auto& d : definitions()["list"]) defined = defined || memberText(d, "identifier") == identifier;
    if (!defined) return badRequest(fmt::format("identifier \"{}\" 不存在于资源定义中", identifier));
    return badRequest(fmt::format("identifier \"{}\" 不支持镜像型资源", identifier));
  }
  const int64_t imageType = identifier == "vm" ? kVirtualMachineImage : kContainerImage;
  bool flavorFound = false;
  // One family must match in all four figures at once; matching cpu in one and memory in another
  // does not count. cpu and gpu_core may be fractions parsed from text, hence the tolerance of
  // 1e-6, while the memory figures are whole numbers and compared exactly. A request without
  // flavor_info looks for a family of all zeros.
  for (const auto& fam : imageFamilies(imageType)) {
    flavorFound = flavorFound || (std::fabs(familyNumber(fam, "cpu") - cpu->value_or(0)) < 1e-6 &&
                                  memberInt(fam, "memory") == memory->value_or(0) &&
                                  std::fabs(familyNumber(fam, "gpu_core") - gpuCore->value_or(0)) < 1e-6 &&
                                  memberInt(fam, "gpu_memory") == gpuMemory->value_or(0));
  }
  if (!flavorFound) return badRequest("规格不合法，未找到匹配的镜像规格");
  const std::string imageName = out["image_name"];
  auto image = findImage(ctx.records, imageName);
  // The image must also be of the kind the identifier asks for, so naming a container image for a
  // "vm" gets the same refusal as naming an unknown image.
  if (!image || memberInt(*image, "images_type") != imageType) {
    return badRequest(fmt::format("未找到镜像 \"{}\"", imageName));
  }
  const auto* tags = json::find(*image, "tags");
  // The tag is compared as a JSON value with the image's list. An omitted image_tag became empty
  // text earlier and is refused here unless the image lists an empty tag.
  if (tags == nullptr || !tags->is_array() ||
      std::find(tags->begin(), tags->end(), out["image_tag"]) == tags->end()) {
    return badRequest(fmt::format("镜像 \"{}\" 不存在 tag \"{}\"", imageName, out["image_tag"].get<std::string>()));
  }
  // The keys of conn_config are the connection types the image offers; their values do not matter
  // here. Every requested connection must be among them, and an image without the object offers
  // none.
  const auto* offered = json::find(*image, "conn_config");
  for (const auto& conn : *connections) {
    if (offered == nullptr || !offered->is_object() || !offered->contains(conn.get<std::string>())) {
      return badRequest(fmt::format("镜像 \"{}\" 不支持连接方式 \"{}\"", imageName, conn.get<std::string>()));
    }
  }
  return out;
}

// Members that do not come from the request are set here, after readRequest() has accepted the
// body. The course's id is also the record's parent, which is what list() and labelOptions()
// search by.
Out<nlohmann::json> create(Ctx& ctx) {
  auto owner = course(ctx);
  if (!owner) return owner;
  auto request = readRequest(ctx);
  if (!request) return request;
  (*request)["course_id"] = ctx.id("course");
  (*request)["labels"] = nlohmann::json::object();
  (*request)["status"] = "ready";
  return ctx.records.insert(kind::kResource, ctx.id("course"), std::move(*request));
}

// Overwrites the members that readRequest() returns and leaves the others, such as labels, status
// and course_id, as they were. It is a full replacement of the request's part: a body without cmd
// clears the stored cmd, because readRequest() fills absent texts with empty ones.
Out<nlohmann::json> update(Ctx& ctx) {
  auto resource = ownResource(ctx);
  if (!resource) return resource;
  auto request = readRequest(ctx);
  if (!request) return request;
  for (auto& [key, value] : request->items()) (*resource)[key] = value;
  ctx.records.put(kind::kResource, *resource);
  // Answers with the record as the store now holds it; the local copy is the fallback if it can no
  // longer be read.
  return ctx.records.get(kind::kResource, ctx.id("resource")).value_or(*resource);
}

// Replaces the whole label map and does not merge into it: sending {"b":"2"} to a resource with
// {"a":"1"} leaves just b, and an empty object removes all labels. Selectors already stored on
// elements are not adjusted.
Out<nlohmann::json> labelsEdit(Ctx& ctx) {
  auto resource = ownResource(ctx);
  if (!resource) return resource;
  auto body = ctx.jsonObject();
  if (!body) return body;
  const auto* labels = json::find(*body, "labels");
  if (labels == nullptr || !labels->is_object()) return badRequest("参数 labels 必须是对象");
  for (const auto& [key, value] : labels->items()) {
    if (key.empty() || !value.is_string()) return badRequest("参数 labels 必须是非空键到字符串的对象");
  }
  (*resource)["labels"] = *labels;
  ctx.records.put(kind::kResource, *resource);
  return ctx.records.get(kind::kResource, ctx.id("resource")).value_or(*resource);
}

Out<nlohmann::json> list(Ctx& ctx) {
  auto owner = course(ctx);
  if (!owner) return owner;
  return listOf(ctx.records.list(kind::kResource, ctx.id("course")));
}

// Label key → the options offered under it, one per distinct value.
nlohmann::json labelOptions(Records& records, int64_t courseID) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& resource : records.list(kind::kResource, courseID)) {
    const auto* labels = json::find(resource, "labels");
    if (labels == nullptr || !labels->is_object()) continue;
    for (const auto& [key, value] : labels->items()) {
      // Indexing creates a null for a key seen for the first time, which the next line turns into
      // an array.
      auto& options = out[key];
      if (!options.is_array()) options = nlohmann::json::array();
      bool present = false;
      for (const auto& option : options) present = present || option["name"] == value;
      // The identifier is that of the first resource carrying the value. If a container and then a
      // vm are both labelled os=linux, there is one option "linux" with the identifier
      // "container".
      if (!present) options.push_back({{"name", value}, {"identifier", memberText(resource, "identifier")}});
    }
  }
  return out;
}

Out<nlohmann::json> labelList(Ctx& ctx) {
  auto owner = course(ctx);
  if (!owner) return owner;
  return labelOptions(ctx.records, ctx.id("course"));
}

Out<nlohmann::json> remove(Ctx& ctx) {
  auto resource = ownResource(ctx);
  if (!resource) return resource;
  // removeTree() is given nothing but the id, so ownResource() above is what ties the deletion to
  // the course in the path.
  ctx.records.removeTree(ctx.id("resource"));
  return nlohmann::json{{"id", ctx.id("resource")}};
}

// Stores which labels a training element selects. All entries are checked before the element is
// changed, so a single bad one leaves the old selector in place; an empty array passes and clears
// it. An entry must name a label that some resource of the course carries at this moment.
Out<nlohmann::json> setSelector(Ctx& ctx) {
  auto element = trainingElement(ctx);
  if (!element) return element;
  auto body = ctx.jsonObject();
  if (!body) return body;
  const auto* selector = json::find(*body, "selector");
  if (selector == nullptr || !selector->is_array()) return badRequest("参数 selector 必须是数组");
  const nlohmann::json offered = labelOptions(ctx.records, memberInt(*element, "course_id"));
  for (const auto& entry : *selector) {
    // The size test also guards begin() below, which could not be dereferenced on an empty object.
    if (!entry.is_object() || entry.size() != 1) return badRequest("selector 的每一项必须是只有一个标签的对象");
    // An object iterator, not items(): the proxy's element dies with the
    // expression that made it.
    const auto only = entry.begin();
    const std::string& key = only.key();
    const nlohmann::json& value = only.value();
    if (!value.is_string()) return badRequest("selector 的标签值必须是字符串");
    bool found = false;
    // The test must come first: offered is const, and indexing a const object with a missing key
    // is undefined behaviour in nlohmann::json.
    if (offered.contains(key)) {
      for (const auto& option : offered[key]) found = found || option["name"] == value;
    }
    if (!found) return badRequest(fmt::format("课程没有资源标签 {}={}", key, value.get<std::string>()));
  }
  (*element)["selector"] = *selector;
  ctx.records.put(kind::kElement, *element);
  return nlohmann::json{{"element_id", ctx.id("element")}, {"selector", *selector}};
}

// Applies an element's stored selector to the resources of its course. The labels are compared
// anew on each call, so relabelling a resource changes the list without touching the element. A
// type in the path that differs from the element's own is refused.
Out<nlohmann::json> elementResources(Ctx& ctx) {
  auto element = mustGet(ctx.records, kind::kElement, ctx.id("element"), "内容元素");
  if (!element) return element;
  if (memberText(*element, "type") != ctx.segment("type")) {
    return badRequest(fmt::format("内容元素 {} 的类型不是 {}", ctx.id("element"), ctx.segment("type")));
  }
  const auto* selector = json::find(*element, "selector");
  std::vector<nlohmann::json> hits;
  for (auto& resource : ctx.records.list(kind::kResource, memberInt(*element, "course_id"))) {
    const auto* labels = json::find(resource, "labels");
    bool match = false;
    // An element without a selector array, or a resource without labels, matches nothing, so the
    // answer is then an empty list and not the whole course.
    if (selector != nullptr && selector->is_array() && labels != nullptr && labels->is_object()) {
      for (const auto& entry : *selector) {
        // One matching label is enough: [{"os":"linux"},{"gpu":"yes"}] also hits a resource that
        // has just os=linux. Two entries with the same key act as alternatives in the same way.
        for (const auto& [key, value] : entry.items()) match = match || (labels->contains(key) && (*labels)[key] == value);
      }
    }
    if (match) hits.push_back(std::move(resource));
  }
  return listOf(std::move(hits));
}

}  // namespace

// Path parts written with # are numbers read through ctx.id(); the {type} of the last route is
// text such as the element's stored type and is read with ctx.segment(). The two element routes
// have their own prefix and carry no course, so their handlers take the course from the element.
std::vector<Route> resourceRoutes() {
  const std::string base = "/api/tenant/{tenant}";
  const std::string content = base + "/content/{#course}/type/{#type}/contentresource";
  return {
      {"GET", base + "/resource/definition", [](Ctx&) -> Out<nlohmann::json> { return definitions(); }},
      {"POST", content + "/create", create},
      {"POST", content + "/{#resource}/edit", update},
      {"POST", content + "/{#resource}/labels/edit", labelsEdit},
      {"GET", content + "/list", list},
      {"GET", content + "/label/list", labelList},
      {"POST", content + "/{#resource}/delete", remove},
      {"POST", "/api/v2/tenant/{tenant}/element/training/{#element}/set/resource/selector", setSelector},
      {"GET", "/api/v2/tenant/{tenant}/element/{type}/{#element}/content/resource/list", elementResources},
  };
}

}  // namespace vantorel::sandbox::routes
