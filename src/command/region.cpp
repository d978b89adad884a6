/*
 * Defines the commands that talk to a region service directly: remote commands, virtual resources,
 * detections and the list of saved images. Each action builds its own region client from the
 * `base-url` and `token` flags, sends one request and prints the answer. Simple commands pass a
 * small callback to regionLeaf, while the resource commands are generated from a table and share
 * one action that accepts its document as JSON or base64. The notes are attached by command path
 * once the groups are assembled.
 */
#include <fmt/format.h>

#include <string>

#include "api/region.hpp"
#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"
#include "support/base64.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"

namespace vantorel::command {
namespace {

// The shared actions look this flag up by name, so a command built on them has to declare it.
FlagSpec baseURLFlag() {
  return required(stringFlag("base-url", "region base_url（必填）"));
}
// Has the same flag name as remoteCmdTokenFlag, and only the help text tells the user which
// service's token is wanted. Both are read as `token`, so a command declares one or the other.
FlagSpec vrTokenFlag() {
  return required(stringFlag("token", "vr_manager 服务 token（必填）"));
}
FlagSpec remoteCmdTokenFlag() {
  return required(stringFlag("token", "remote_cmd 服务 token（必填）"));
}
// Names the target machine; the remote command leaves send it as the `uuid` form field.
FlagSpec vmUUIDFlag() {
  return required(stringFlag("uuid", "虚拟机 UUID（必填）"));
}

using RegionCall = std::function<Result<api::RawJson>(const api::RegionClient&, const Invocation&)>;

// Region leaves never touch the platform credentials: the base URL and the
// service token come from the command line.
CommandSpec regionLeaf(std::string name, std::string usage, std::vector<FlagSpec> flags, RegionCall call) {
  CommandSpec def;
  def.name = std::move(name);
  def.usage = std::move(usage);
  def.flags = std::move(flags);
  // The callback is moved into the action, which therefore owns it for as long as the command
  // exists. Before calling it, the action reads `base-url` and `token`, so the flag list given to
  // regionLeaf must contain both; the callback just reads its own flags and returns the response
  // for printing.
  def.action = [call = std::move(call)](Invocation& in) -> Status {
    const auto client = api::NewRegionClient(in.string("base-url"), in.string("token"));
    printOrFail(call(client, in));
    return {};
  };
  return def;
}

// The type name Go's decoder reports when a value cannot fill a map.
std::string_view jsonKind(const nlohmann::json& value) {
  // Anything not tested for ends up as "number", an object included, so call this only once
  // is_object has been ruled out, as contentObject does.
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_null()) return "null";
  return "number";
}

// --content-json: a JSON object given inline or as "@file". Integers keep
// all their digits, so large identifiers reach the region unchanged.
Result<nlohmann::json> contentObject(const Invocation& in) {
  // A value that cannot be resolved is returned as its own error, apart from the JSON errors
  // below.
  auto text = resolveContent(in.string("content-json"));
  if (!text) return std::unexpected(text.error());
  auto value = json::parse(*text);
  if (!value) return fail("--content-json 不是有效的 JSON：" + value.error().text);
  // Valid JSON is not enough, since the request document has to be an object. Passing [1] yields
  // "cannot unmarshal array into Go value of type map[string]interface {}"; the doubled braces in
  // the format string are fmt's escape for literal ones.
  if (!value->is_object()) {
    return fail(
        fmt::format("--content-json 不是有效的 JSON：json: cannot unmarshal {} into Go value of type "
                    "map[string]interface {{}}",
                    jsonKind(*value)));
  }
  return std::move(*value);
}

/// The extra form fields of one resource command, from its flags.
using ExtraFields = std::function<api::Params(const Invocation&)>;

// The one action of every resource command: the request document comes
// either already encoded (--content-base64, sent as is) or as JSON
// (--content-json, re-encoded compactly and base64-encoded here).
Action regionPostActionWithExtra(std::string path, ExtraFields extraFields) {
  // The returned action outlives this call, so the path and the field callback are moved into it.
  // It first checks that exactly one of the two content flags was given and then takes the
  // matching route; the cert and the extra fields go along on both.
  return [path = std::move(path), extraFields = std::move(extraFields)](Invocation& in) -> Status {
    const auto client = api::NewRegionClient(in.string("base-url"), in.string("token"));
    const std::string& cert = in.string("cert");
    // The choice depends on whether a flag was set, not on its value, so an explicitly empty
    // --content-base64 still selects the base64 route and still conflicts with --content-json.
    const bool base64Given = in.isSet("content-base64");
    const bool jsonGiven = in.isSet("content-json");
    if (base64Given && jsonGiven) output::Fail("--content-json 和 --content-base64 不能同时指定");
    std::vector<api::Params> extra;
    // An empty function means the command has no extra fields, and calling it would throw
    // bad_function_call; the list then simply stays empty.
    if (extraFields) extra.push_back(extraFields(in));
    if (base64Given) {
      // The encoded document is passed on untouched. It may be presigned, and decoding and
      // encoding it again could change the bytes that were signed.
      printOrFail(client.PostFormRaw(path, in.string("content-base64"), cert, extra));
      return {};
    }
    if (!jsonGiven) output::Fail("必须指定 --content-json 或 --content-base64");
    auto content = contentObject(in);
    // Bad JSON is reported through the returned Status, before any request is sent.
    if (!content) return std::unexpected(content.error());
    printOrFail(client.PostFormEncoded(path, *content, cert, extra));
    return {};
  };
}

// With --save-image=false the field is left out altogether rather than sent as "0". As the flag
// defaults to true, a plain stop sends save_image=1.
api::Params stopFields(const Invocation& in) {
  if (in.boolean("save-image")) return {{"save_image", "1"}};
  return {};
}

// One row of the table from which the resource commands are generated.
struct ResourceCommand {
  const char* name;
  const char* usage;
  const char* path;
  bool stop;  ///< adds --save-image and the save_image field
};

// The paths mix v3 and v4 endpoints, so the version belongs to each row and cannot be factored
// out. A new row becomes a command by itself, but its description for assistants needs a separate
// entry in kRegionNotes under "resource" and the row's name.
constexpr ResourceCommand kResourceCommands[] = {
    {"create", "创建虚拟资源（cert 为扣费凭证，preview 模式下可为空）", "/api/v4/virtual-resource/create", false},
    {"status", "查询虚拟资源状态", "/api/v3/virtual-resource/status", false},
    {"conn", "获取虚拟资源连接信息", "/api/v4/virtual-resource/conn", false},
    {"destroy", "关闭虚拟资源（不保存，直接销毁）", "/api/v3/virtual-resource/delete", false},
    {"stop", "保存并关闭虚拟资源（保存镜像后停止）", "/api/v4/virtual-resource/stop", true},
    {"network", "查询虚拟资源网络状态", "/api/v4/virtual-resource/network", false},
};

// Neither content flag is marked required, because each is optional on its own; the rule that
// exactly one must be present is enforced by the action when it runs.
std::vector<FlagSpec> resourceFlags(bool stop) {
  std::vector<FlagSpec> flags{
      baseURLFlag(),
      vrTokenFlag(),
      textOrFile(stringFlag("content-json", "请求 content 的 JSON（与 --content-base64 二选一）")),
      stringFlag("content-base64", "请求 content 的 base64 字符串（与 --content-json 二选一，来自 vr-payload）"),
      stringFlag("cert", "扣费凭证（create 时必填，从 deduction cert 获取）"),
  };
  // Added for stop alone, the one row whose action reads it through stopFields.
  if (stop) flags.push_back(boolFlag("save-image", "保存镜像（默认 true）", true));
  return flags;
}

std::vector<CommandSpec> resourceCommands() {
  std::vector<CommandSpec> commands;
  for (const auto& entry : kResourceCommands) {
    CommandSpec def;
    def.name = entry.name;
    def.usage = entry.usage;
    def.flags = resourceFlags(entry.stop);
    // Both branches are spelled as ExtraFields so that the conditional has a single type. The
    // empty one tells the action to add no fields.
    def.action = regionPostActionWithExtra(entry.path, entry.stop ? ExtraFields(stopFields) : ExtraFields());
    commands.push_back(std::move(def));
  }
  return commands;
}

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kResourceArgs[] = {
    notes::kBaseUrlFlag, notes::kVrTokenFlag, notes::kContentBase64Flag, notes::kContentJsonFlag, notes::kCertFlag,
    {"save-image", "Save the instance's disk as an image before stopping."},
};
constexpr ArgumentNote kExecuteArgs[] = {
    notes::kBaseUrlFlag,
    notes::kRemoteCmdTokenFlag,
    {"uuid", "The virtual resource: `uuid` from region_resource_create."},
    {"content", "The shell command to run."},
    {"user-id", "The resource owner's user id."},
};
// Shared by two leaves that differ in their flags: status takes `remote-cmd-uuid`, while
// all-status takes `uuid`.
constexpr ArgumentNote kCommandStatusArgs[] = {
    notes::kBaseUrlFlag,
    notes::kRemoteCmdTokenFlag,
    {"remote-cmd-uuid", "`remote_cmd_uuid` from region_remote_cmd_execute."},
    {"uuid", "The virtual resource: `uuid` from region_resource_create."},
};
// Also a shared list: `content-base64` belongs to start and `detect-uuid` to status.
constexpr ArgumentNote kDetectArgs[] = {
    notes::kBaseUrlFlag,
    notes::kVrTokenFlag,
    {"content-base64", "The detection document from playground_detect_payload."},
    {"detect-uuid", "`uuid` from region_detect_start."},
};
// Keys are the group name and the leaf name separated by a space, without the region prefix. They
// have to follow the names used in regionGroupCommands, so rename both together.
constexpr LeafNotes kRegionNotes[] = {
    {"remote-cmd execute",
     {"Runs a shell command inside a running virtual resource; returns `remote_cmd_uuid` to follow it.", kExecuteArgs}},
    {"remote-cmd status", {"The state and output of one remote command.", kCommandStatusArgs}},
    {"remote-cmd all-status", {"The remote commands of a virtual resource.", kCommandStatusArgs}},
    {"resource create",
     {"Starts a lab instance (container or VM) in the region from the presigned document of "
      "playground_payload, paid by the cert of playground_deduction_cert; returns its `uuid` and `status`.",
      kResourceArgs}},
    {"resource status", {"The state of a lab instance (status, leaving_time).", kResourceArgs}},
    {"resource conn", {"How to connect to a running lab instance (protocol, address, credentials).", kResourceArgs}},
    {"resource destroy", {"Ends a lab instance without saving it. Cannot be undone.", kResourceArgs}},
    {"resource stop", {"Saves (unless save_image is false) and stops a lab instance.", kResourceArgs}},
    {"resource network", {"The network state of a lab instance.", kResourceArgs}},
    {"detect start", {"Sends a detection request; returns its `uuid` (playground_detect_wait does it all).", kDetectArgs}},
    {"detect status", {"The state and verdict of a detection request.", kDetectArgs}},
};

}  // namespace

// Assembles the three groups and attaches the notes. The remote command leaves ask for the
// remote_cmd token, whereas the resource and detect leaves ask for the vr_manager token.
std::vector<CommandSpec> regionGroupCommands() {
  return withNotes(kRegionNotes, {
      group("remote-cmd", "远程命令执行",
            {
                regionLeaf("execute", "执行远程命令",
                           {baseURLFlag(), remoteCmdTokenFlag(), vmUUIDFlag(),
                            required(stringFlag("content", "要执行的命令（必填）")),
                            intFlag("user-id", "用户 ID（资源所有者）")},
                           [](const api::RegionClient& c, const Invocation& in) {
                             // The ordered type keeps the members in the order written here, where
                             // the plain nlohmann::json type would sort them by key. The document
                             // is serialized and base64-encoded into the `content` form field; the
                             // machine's uuid travels beside it as a separate field, not inside
                             // it.
                             const nlohmann::ordered_json content{{"business_id", ""},
                                                                  {"content", in.string("content")},
                                                                  {"user_id", in.integer("user-id")}};
                             return c.PostForm(
                                 "/api/v3/virtual-resource/remotecmd",
                                 {{"content", base64::encode(json::marshal(content))}, {"uuid", in.string("uuid")}});
                           }),
                regionLeaf(
                    "status", "查询单条远程命令状态（通过 remote_cmd_uuid）",
                    {baseURLFlag(), remoteCmdTokenFlag(),
                     required(stringFlag("remote-cmd-uuid", "远程命令 UUID（execute 返回的 remote_cmd_uuid，必填）"))},
                    [](const api::RegionClient& c, const Invocation& in) {
                      // Escaped: the value must stay one path segment.
                      return c.GetWithParams(fmt::format("/api/v3/virtual-resource/remotecmd/uuid/{}/status",
                                                         gofmt::pathEscape(in.string("remote-cmd-uuid"))));
                    }),
                regionLeaf(
                    "all-status", "查询所有远程命令状态", {baseURLFlag(), remoteCmdTokenFlag(), vmUUIDFlag()},
                    [](const api::RegionClient& c, const Invocation& in) {
                      // Selects the machine by uuid in the form body, so unlike the single status
                      // above nothing has to be escaped into the path.
                      return c.PostForm("/api/v3/virtual-resource/remotecmd/all/status", {{"uuid", in.string("uuid")}});
                    }),
            }),
      group("resource", "虚拟资源管理", resourceCommands()),
      group("detect", "检测任务条件",
            {
                regionLeaf("start", "发送检测请求",
                           {baseURLFlag(), vrTokenFlag(),
                            required(stringFlag("content-base64",
                                                "检测 payload 的 base64 字符串（从 detect-payload 获取，必填）"))},
                           [](const api::RegionClient& c, const Invocation& in) {
                             // The flag already holds base64 text and is handed over as given.
                             // Detection runs on its own afterwards; the uuid from the response is
                             // what the status leaf asks for.
                             return c.Detect(in.string("content-base64"));
                           }),
                regionLeaf("status", "查询检测状态",
                           {baseURLFlag(), vrTokenFlag(),
                            required(stringFlag("detect-uuid", "检测 UUID（start 返回的 uuid，必填）"))},
                           [](const api::RegionClient& c, const Invocation& in) {
                             // The uuid is passed as a request parameter, not built into the path.
                             return c.GetWithParams("/api/v4/virtual-resource/detect/status",
                                                    {{"uuid", in.string("detect-uuid")}});
                           }),
            }),
  });
}

// Built with regionLeaf although it is a playground command, so it too works from the given base
// URL and service token instead of the platform login.
CommandSpec playgroundSaveImageListCommand() {
  // Static storage keeps the array alive after the function returns, so notes that merely refer to
  // it remain valid.
  static constexpr ArgumentNote kArgs[] = {
      notes::kBaseUrlFlag, notes::kVrTokenFlag, notes::kContentBase64Flag,
      {"save-image-list-url", "`vr_manager.save_image_list_url` from playground_catalog."}};
  CommandSpec def = regionLeaf(
      "save-image-list", "获取已保存镜像列表（用于启动时选择历史镜像）",
      {baseURLFlag(), vrTokenFlag(),
       required(stringFlag("content-base64", "预签名 payload 的 base64 字符串（从 vr-payload 获取，必填）")),
       required(stringFlag("save-image-list-url", "save_image_list_url 路径（从 catalog vr_manager 获取，必填）"))},
      [](const api::RegionClient& c, const Invocation& in) {
        // The endpoint path is not fixed here; it comes from the command line, as the catalogue
        // supplied it.
        return c.SaveImageList(in.string("save-image-list-url"), in.string("content-base64"));
      });
  def.notes = {"The images saved from earlier lab instances, to start from one (playground_payload's "
               "saved_image_id).",
               kArgs};
  return def;
}

}  // namespace vantorel::command
