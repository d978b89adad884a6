/*
 * Defines the commands for lab resources: the available definitions, the resources of a course and
 * those of a training element. Course create and update share one flag set and one builder, which
 * turns the flags into a request or an error before the resource service is called. The other
 * commands forward their positional ids, and for element create the labels, to a single call.
 */
#include "command/resource.hpp"

#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "service/resource.hpp"
#include "support/gofmt.hpp"

namespace vantorel::command {

// Used by both course create and course update. An update therefore has to repeat all the required
// settings; there is no form that changes just one of them.
std::vector<FlagSpec> resourceUpsertFlags() {
  return {
      required(alias(stringFlag("name", "资源名称（必填）"), "-n")),
      stringFlag("description", "资源描述，默认同 name"),
      required(stringFlag("image-name", "镜像名称（必填）")),
      required(stringFlag("image-tag", "镜像标签（必填）")),
      required(stringFlag("connections", "连接方式（逗号分隔，必填）")),
      required(stringFlag("identifier", "环境类型（container|vm|YonBIP）")),
      required(floatFlag("cpu", "CPU 核数（必填）")),
      required(intFlag("memory", "内存大小 MB（必填）")),
      floatFlag("gpu-core", "GPU 核数"),
      intFlag("gpu-memory", "GPU 显存 MB"),
      stringFlag("hostname", "主机名"),
      boolFlag("open-hostname", "是否开启 hostname"),
      boolFlag("allow-public-ip", "是否允许公网 IP"),
      stringFlag("cmd", "启动参数"),
      stringListFlag("env", "环境变量，格式 KEY=VALUE，可重复传入", /*splitCommas=*/true),
      stringFlag("use-type", "使用类型", "nothing"),
  };
}

// Splits on commas, trims each piece and drops the blank ones, keeping order and duplicates. For
// example " console, ,ssh," gives console and ssh, while "" or "," leaves nothing and is an error.
Result<std::vector<std::string>> parseCSVValues(std::string_view text) {
  std::vector<std::string> values;
  for (;;) {
    const auto comma = text.find(',');
    // Without a further comma the count is npos, and substr then takes the whole remainder, so the
    // last piece needs no special case.
    std::string_view piece = gofmt::trimSpace(text.substr(0, comma));
    if (!piece.empty()) values.emplace_back(piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, so the text would never shrink
    // and the loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (values.empty()) return fail("参数不能为空");
  return values;
}

// Splits each item at its first equals sign, so A=b=c gives the name A and the value b=c. One bad
// item fails the whole list, an empty list is fine, and repeated names are all kept in order.
Result<std::vector<api::ResourceEnv>> parseResourceEnv(const std::vector<std::string>& values) {
  std::vector<api::ResourceEnv> env;
  for (const auto& value : values) {
    const auto equals = value.find('=');
    if (equals == std::string::npos) return fail("env 格式错误，应为 KEY=VALUE");
    std::string_view name = gofmt::trimSpace(std::string_view(value).substr(0, equals));
    // Rejects items such as "=x" or " =x", whose name is blank after trimming.
    if (name.empty()) return fail("env 格式错误，应为 KEY=VALUE");
    // The name is trimmed but the value is kept exactly as typed, spaces included; "A=" gives an
    // empty value.
    env.push_back(api::ResourceEnv{std::string(name), value.substr(equals + 1)});
  }
  return env;
}

// Parses the two inputs that can fail first and fills the request afterwards, so an error returns
// before any of it is built. Whether the image, tag and flavor exist is not checked here.
Result<api::ResourceCreateRequest> buildResourceUpsertRequest(const Invocation& invocation) {
  auto connections = parseCSVValues(invocation.string("connections"));
  if (!connections) return std::unexpected(connections.error());
  auto env = parseResourceEnv(invocation.strings("env"));
  if (!env) return std::unexpected(env.error());

  api::ResourceCreateRequest request;
  request.Identifier = invocation.string("identifier");
  request.Name = invocation.string("name");
  const std::string& description = invocation.string("description");
  // A description of nothing but spaces counts as missing and is replaced by the name. Any other
  // text is stored untrimmed.
  request.Description = gofmt::trimSpace(description).empty() ? request.Name : description;
  request.ImageName = invocation.string("image-name");
  request.ImageTag = invocation.string("image-tag");
  request.Connections = std::move(*connections);
  request.FlavorInfo = api::ResourceFlavorInfo{
      .CPU = invocation.number("cpu"),
      .Memory = invocation.integer("memory"),
      .GPUCore = invocation.number("gpu-core"),
      .GPUMemory = invocation.integer("gpu-memory"),
  };
  // The request carries these switches as the integers 1 and 0, not as booleans.
  request.Config = api::ResourceConfig{
      .Hostname = invocation.string("hostname"),
      .OpenHostname = invocation.boolean("open-hostname") ? 1 : 0,
      .AllowPublicIP = invocation.boolean("allow-public-ip") ? 1 : 0,
  };
  request.Cmd = invocation.string("cmd");
  request.Env = std::move(*env);
  request.UseType = invocation.string("use-type");
  return request;
}

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kUpsertArgs[] = {
    notes::kCourseId,
    notes::kResourceId,
    {"image-name", "An image of the catalogue (`name` in image_list, or the name saved by image_build_save)."},
    {"image-tag", "One of that image's tags."},
    {"connections", "Connection types the image offers (the keys of its conn_config, e.g. console, ssh)."},
    {"identifier", "Environment type: container, vm or YonBIP."},
    {"cpu", "CPU cores, e.g. 0.5."},
    {"memory", "Memory in MB."},
    {"env", "Environment variables, each KEY=VALUE."},
    {"description", "Description; defaults to the name."},
};
constexpr ArgumentNote kCourseOnly[] = {notes::kCourseId};
constexpr ArgumentNote kCourseAndResource[] = {notes::kCourseId, notes::kResourceId};
constexpr ArgumentNote kElementArgs[] = {
    notes::kCourseId,
    notes::kElementId,
    {"label", "Labels of course resources (see resource_course_labels) the element's lab uses."},
};
constexpr ArgumentNote kElementOnly[] = {notes::kElementId};
// Keys follow the command path below the resource group: "definitions" is a direct leaf, while
// "course create" is a leaf inside a subgroup. A renamed command needs its key changed as well.
constexpr LeafNotes kResourceNotes[] = {
    {"definitions", {"The kinds of lab resources the platform offers and their settings."}},
    {"course create",
     {"Adds a lab environment (an image with CPU, memory and connection types) to a course, after checking the "
      "image, tag, connections and flavor against the catalogue. The result is the new resource; its `id` is "
      "the content resource id of playground_payload and playground_deduction_cert.",
      kUpsertArgs}},
    {"course update", {"Replaces a course resource's settings (checked like resource_course_create).", kUpsertArgs}},
    {"course delete", {"Removes a resource from a course. Cannot be undone.", kCourseAndResource}},
    {"course labels", {"The labels of a course's resources (for resource_element_create).", kCourseOnly}},
    {"course list", {"The lab resources of a course, each with `id`, image and flavor.", kCourseOnly}},
    {"element create",
     {"Selects, by label, which course resources a training element's lab starts.", kElementArgs}},
    {"element list", {"The resources a training element uses.", kElementOnly}},
};

}  // namespace

// The two handlers print their own result, so they are registered with platformAction; the
// platformLeaf callbacks just return theirs. In both cases `ids` follows the order of the id names
// given at registration.
std::vector<CommandSpec> resourceGroupCommands() {
  auto courseCreate = [](const api::Client& c, const Ids& ids, const Invocation& in) -> Status {
    auto request = buildResourceUpsertRequest(in);
    // A malformed connection list or env item is returned here, before the resource service is
    // called.
    if (!request) return std::unexpected(request.error());
    printOrFail(service::ResourceService(c).CreateCourseResource(ids[0], *request));
    return {};
  };
  auto courseUpdate = [](const api::Client& c, const Ids& ids, const Invocation& in) -> Status {
    auto request = buildResourceUpsertRequest(in);
    if (!request) return std::unexpected(request.error());
    // ids[0] is the course and ids[1] the resource, as registered below; swapping them would still
    // compile.
    printOrFail(service::ResourceService(c).UpdateCourseResource(ids[0], ids[1], *request));
    return {};
  };

  return withNotes(kResourceNotes, {
      platformLeaf("definitions", "列出资源定义", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.ResourceDefinitionList(); },
                   {"definition", "type"}),
      group("course", "课程资源管理",
            {
                platformAction("create", "为课程创建关联资源", {"course_id"}, resourceUpsertFlags(), courseCreate),
                platformAction("update", "更新课程关联的资源", {"course_id", "resource_id"}, resourceUpsertFlags(),
                               courseUpdate),
                platformLeaf("delete", "删除课程关联的资源", {"course_id", "resource_id"}, {},
                             [](const api::Client& c, const Ids& ids, const Invocation&) {
                               return c.ResourceDelete(ids[0], ids[1]);
                             }),
                platformLeaf("labels", "列出课程资源标签", {"course_id"}, {},
                             [](const api::Client& c, const Ids& ids, const Invocation&) {
                               return c.ResourceLabelList(ids[0]);
                             }),
                platformLeaf(
                    "list", "列出课程关联的资源", {"course_id"}, {},
                    [](const api::Client& c, const Ids& ids, const Invocation&) { return c.ResourceList(ids[0]); }),
            }),
      group("element", "元素资源管理",
            {
                platformLeaf("create", "为实训元素关联课程实验环境", {"course_id", "element_id"},
                             {required(stringListFlag("label", "资源标签名称，可重复传入", /*splitCommas=*/true))},
                             [](const api::Client& c, const Ids& ids, const Invocation& in) {
                               // Here the element is ids[1], because the course comes first in
                               // this command's id list.
                               return service::ResourceService(c).CreateTrainingElementResource(ids[0], ids[1],
                                                                                                in.strings("label"));
                             }),
                platformLeaf("list", "列出元素关联的资源", {"element_id"}, {},
                             [](const api::Client& c, const Ids& ids, const Invocation&) {
                               // This command takes the element alone, so it is ids[0] here. The
                               // element type is fixed to training.
                               return c.ElementResourceList("training", ids[0]);
                             }),
            }),
  });
}

}  // namespace vantorel::command
