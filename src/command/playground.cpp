/*
 * Builds the playground commands, whose actions turn flags into a call on the platform client,
 * with Chinese help for the terminal and English notes for assistants. Calls that take a parameter
 * map get their numbers as decimal text, and optional keys are added only when their flag was
 * given. The payload and detection-save actions stand in functions of their own because they check
 * their input first. In use, init comes first: it returns the uuid that the task and detection
 * commands ask for, while payload and deduction cert supply what the region needs to start a lab.
 */
#include <string>

#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"
#include "support/json.hpp"

namespace vantorel::command {
namespace {

// Shared flag builders keep the name, help text and default of a flag the same in the commands
// that use them. A new default here changes what each of those commands sends when the flag is
// left out.
FlagSpec businessType() {
  return stringFlag("business-type", "业务类型", "classroom");
}
// Marked required, so it does not suit payload, where --uuid can take its place; that command
// declares an optional flag of the same name. Deduction cert also declares its own, with a help
// text that says which id is meant.
FlagSpec businessID() {
  return required(intFlag("business-id", "业务 ID（必填）"));
}
// For commands that work on a uuid alone. Payload again has its own optional flag, since there the
// uuid is one of two choices.
FlagSpec uuidRequired() {
  return required(stringFlag("uuid", "playground UUID（必填）"));
}
FlagSpec conditionID() {
  return required(intFlag("condition-id", "条件 ID（必填）"));
}

// Parameter maps hold strings, so --business-id 42 becomes "42". The flag must be declared as an
// integer one, because it is read with integer().
std::string decimal(const Invocation& in, std::string_view flag) {
  return std::to_string(in.integer(flag));
}

// Both payload modes are decided by which flags stand on the command line,
// whatever their values: an explicit empty --uuid still selects UUID mode.
Result<api::RawJson> payload(const api::Client& c, const Invocation& in) {
  const bool byUUID = in.isSet("uuid");
  const bool byBusiness = in.isSet("business-id");
  // output::Fail is relied on not to return, so each test can build on the one before: past this
  // line at most one of the two selectors is set, and past the later --business-id test it is
  // certain to be that one.
  if (byUUID && byBusiness) output::Fail("--uuid 和 --business-id 不能同时指定");
  // In this mode the uuid is the whole request. The business type, resource ids and saved-image
  // flags play no part in it.
  if (byUUID) return c.PlaygroundVPayload(in.string("uuid"));
  if (!byBusiness) output::Fail("必须指定 --uuid 或 --business-id");
  // Needed in one mode only, so the flag cannot be marked required in its declaration and is
  // checked here. The test is for presence: an explicit empty list passes it.
  if (!in.isSet("content-resource-ids")) output::Fail("使用 --business-id 时必须指定 --content-resource-ids");
  return c.PlaygroundPayload(in.string("business-type"), in.integer("business-id"), in.string("content-resource-ids"),
                             in.boolean("use-saved"), in.integer("saved-image-id"));
}

Result<api::RawJson> detectSave(const api::Client& c, const Invocation& in) {
  auto result = json::parse(in.string("result"));
  // The failed parse has to be tested first, as there is no value to call is_object() on. Only an
  // object passes: {"is_pass": true} is sent on, while [1], "x" and broken text all end the
  // command with the same message.
  if (!result || !result->is_object()) output::Fail("--result 不是有效的 JSON");
  return c.DetectSave(*result);
}

// Query or form keys the deduction endpoints take only when their flag
// appeared on the command line (an explicit 0 included).
void putWhenSet(api::Params& params, const Invocation& in, std::string_view flag, const std::string& key) {
  // With --step-id 0 the map gets step_id "0"; without the flag it gets no such key, so the
  // endpoint can tell the two apart. Flag and key are passed separately because one is spelled
  // with dashes and the other with underscores.
  if (in.isSet(flag)) params[key] = decimal(in, flag);
}

CommandSpec deductionGroup() {
  return group(
      "deduction", "扣费管理",
      {
          platformLeaf("config", "获取扣费配置", {},
                       {
                           businessID(),
                           stringFlag("type", "类型", "0"),
                           stringFlag("client", "客户端类型", "2"),
                           intFlag("step-id", "步骤 ID"),
                           intFlag("element-id", "元素 ID"),
                           intFlag("content-resource-id", "内容资源 ID"),
                       },
                       [](const api::Client& c, const Ids&, const Invocation& in) {
                         // The keys set here are part of every request, with the declared defaults
                         // standing in for type and client when those flags are left out. The
                         // three ids below have no default and join the query only when given.
                         api::Params query{{"tenant_id", ""},
                                           {"type", in.string("type")},
                                           {"business_id", decimal(in, "business-id")},
                                           {"client", in.string("client")}};
                         putWhenSet(query, in, "step-id", "step_id");
                         putWhenSet(query, in, "element-id", "element_id");
                         putWhenSet(query, in, "content-resource-id", "content_resource_id");
                         return c.DeductionConfig(query);
                       }),
          platformLeaf("cert", "获取扣费凭证（启动/续期环境时调用）", {},
                       {
                           required(intFlag("content-resource-id", "内容资源 ID（必填）")),
                           required(intFlag("business-id", "业务 ID（课堂 ID，必填）")),
                           stringFlag("type", "类型（0=课堂,1=作业,2=课程制作）", "0"),
                           stringFlag("client", "客户端类型（1=教师,2=学生,4=课程制作）", "2"),
                           stringFlag("pay-type", "支付类型（0=课程积分,1=租户积分,2=个人积分）", "1"),
                           stringFlag("auto-deduction", "自动扣费（0=否,1=是）", "0"),
                           intFlag("cost-count", "扣费时长（分钟）", "30"),
                           int64Flag("leaving-time",
                                     "剩余到期时间戳(ms)，续期时传入（从 resource status 的 leaving_time 换算）"),
                           intFlag("step-id", "步骤 ID（任务 ID）"),
                           intFlag("element-id", "元素 ID"),
                           stringFlag("tenant-id", "租户 UUID"),
                       },
                       [](const api::Client& c, const Ids&, const Invocation& in) {
                         // The declared defaults matter here because this call charges credits:
                         // with only the two required flags it asks for 30 minutes, pay type 1 and
                         // no automatic renewal.
                         api::Params form{{"type", in.string("type")},
                                          {"business_id", decimal(in, "business-id")},
                                          {"client", in.string("client")},
                                          {"content_resource_id", decimal(in, "content-resource-id")},
                                          {"pay_type", in.string("pay-type")},
                                          {"auto_deduction", in.string("auto-deduction")},
                                          {"cost_count", decimal(in, "cost-count")}};
                         // Handled apart from the ids below because it is text, and putWhenSet
                         // reads its flag as an integer.
                         if (in.isSet("tenant-id")) form["tenant_id"] = in.string("tenant-id");
                         // Sent only on renewal. A time stamp in milliseconds, such as
                         // 1700000000000, does not fit in 32 bits, so its flag has to stay a
                         // 64-bit one.
                         putWhenSet(form, in, "leaving-time", "leaving_time");
                         putWhenSet(form, in, "step-id", "step_id");
                         putWhenSet(form, in, "element-id", "element_id");
                         return c.DeductionCert(form);
                       }),
      });
}

}  // namespace

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kInitArgs[] = {
    notes::kBusinessIdFlag,
    {"content-id", "The training element: `element.id` from element_init."},
    {"business-type", "classroom (the default) for classrooms and previews."},
};
// Shared by the catalog, heartbeat and ws-payload notes; wording meant for one of them needs a
// table of its own.
constexpr ArgumentNote kBusiness[] = {notes::kBusinessIdFlag};
constexpr ArgumentNote kResourceListArgs[] = {notes::kBusinessIdFlag, notes::kElementIdFlag, notes::kCourseId,
                                              notes::kScenarioId};
constexpr ArgumentNote kUuid[] = {notes::kUuidFlag};
// Covers both payload modes at once. Which flags exclude each other is told in the command's note
// further down and enforced in payload().
constexpr ArgumentNote kPayloadArgs[] = {
    notes::kUuidFlag,
    notes::kBusinessIdFlag,
    {"content-resource-ids", "Course resource ids (`id` from resource_course_create or resource_course_list)."},
    {"use-saved", "Start from an image saved earlier (give saved_image_id)."},
    {"saved-image-id", "A saved image id from playground_save_image_list; 0 starts a new instance."},
};
// Serves both deduction commands, though config declares fewer flags: pay-type, auto-deduction,
// cost-count, leaving-time and tenant-id belong to cert alone.
constexpr ArgumentNote kDeductionArgs[] = {
    notes::kBusinessIdFlag,
    {"content-resource-id", "The course resource the lab runs: `id` from resource_course_create."},
    {"type", "0 = classroom, 1 = homework, 2 = course making."},
    {"client", "1 = teacher, 2 = student, 4 = course making."},
    {"pay-type", "0 = course credits, 1 = tenant credits, 2 = personal credits."},
    {"auto-deduction", "0 = no, 1 = renew automatically."},
    {"cost-count", "Minutes to pay for."},
    {"leaving-time", "When renewing: the remaining time stamp (ms), from region_resource_status's leaving_time."},
    {"step-id", "The task id (step)."},
    notes::kElementIdFlag,
    {"tenant-id", "Tenant UUID, when it differs from the configured one."},
};
// Used for detect-payload and detect-submitlog; user-input exists only on the first.
constexpr ArgumentNote kDetectArgs[] = {
    notes::kUuidFlag,
    notes::kConditionIdFlag,
    {"user-input", "The learner's answer, for question conditions."},
};
constexpr ArgumentNote kDetectSaveArgs[] = {
    {"result", "The detection result object (uuid, condition_id, is_pass, ...)."},
};
// Keys are command paths below the group, so "deduction cert" is the cert leaf inside deduction,
// and a renamed command needs its key renamed too. The texts also name tools of other groups, such
// as region_resource_create, and have to follow when those change. The save-image-list and
// detect-wait commands, built by other functions, have no row here.
constexpr LeafNotes kPlaygroundNotes[] = {
    {"init",
     {"Opens (or reopens) the playground of a training element in a classroom; the result's `uuid` identifies "
      "it for playground_task_list, playground_detect_payload and playground_detect_wait.",
      kInitArgs}},
    {"catalog",
     {"The region services of a classroom: `base_url`, `vr_manager.token` (for region_resource_* and "
      "region_detect_*), `remote_cmd.token` (for region_remote_cmd_*) and `vr_manager.save_image_list_url`.",
      kBusiness}},
    {"heartbeat", {"Keeps the classroom session alive.", kBusiness}},
    {"resource-list", {"The lab resources of a training element in a classroom.", kResourceListArgs}},
    {"task-list", {"The tasks of the playground with their conditions (ids, names, scores).", kUuid}},
    {"payload",
     {"The presigned resource document for starting a lab: `content` (base64), passed as content_base64 to "
      "region_resource_create and the other region_resource_* tools. Give either uuid, or business_id with "
      "content_resource_ids.",
      kPayloadArgs}},
    {"ws-payload", {"The messaging connection parameters of a classroom.", kBusiness}},
    {"deduction config", {"The deduction (billing) options of a classroom.", kDeductionArgs}},
    {"deduction cert",
     {"Charges credits for lab time and returns the certificate `cert` that region_resource_create needs.",
      kDeductionArgs}},
    {"detect-payload", {"The document for a detection request (for region_detect_start).", kDetectArgs}},
    {"detect-save", {"Stores a detection result by hand.", kDetectSaveArgs}},
    {"detect-submitlog", {"The detection results saved for a condition, newest first.", kDetectArgs}},
};

}  // namespace

std::vector<CommandSpec> playgroundGroupCommands() {
  // The records are built first and the notes laid over them by path, so the list can be reordered
  // without touching the table. Its order is the one in which the manual page names the group's
  // commands.
  return withNotes(kPlaygroundNotes, {
      platformLeaf("init", "初始化 playground 上下文（获取 uuid）", {},
                   {businessID(), required(intFlag("content-id", "内容元素 ID（必填）")), businessType()},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     // The business type comes last here but first in PlaygroundCatalog. The two
                     // ids before it are both integers, so swapping them would compile and ask for
                     // the wrong element.
                     return c.PlaygroundInit(in.integer("business-id"), in.integer("content-id"),
                                             in.string("business-type"));
                   }),
      platformLeaf("catalog", "获取 vr/catalog（base_url、端点、token）", {},
                   {businessType(), businessID(), stringFlag("client-version", "客户端版本", "v201")},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     // The client version is sent on every call, as "v201" unless the flag says
                     // otherwise.
                     return c.PlaygroundCatalog(in.string("business-type"), in.integer("business-id"),
                                                in.string("client-version"));
                   }),
      platformLeaf("heartbeat", "发送心跳保持会话", {}, {businessID(), businessType()},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     // One run sends one heartbeat and ends. Nothing here repeats it, so whoever
                     // wants to hold a session open has to run the command again in time.
                     return c.PlaygroundHeartbeat(
                         {{"business_id", decimal(in, "business-id")}, {"business_type", in.string("business-type")}});
                   }),
      platformLeaf(
          "resource-list", "获取内容资源列表", {},
          {businessType(), businessID(), required(intFlag("element-id", "元素 ID（必填）")),
           required(intFlag("course-id", "课程 ID（必填）")), required(intFlag("scenario-id", "小节 ID（必填）"))},
          [](const api::Client& c, const Ids&, const Invocation& in) {
            // Four integers in a row: business, element, course, scenario. The compiler cannot
            // notice a swap, and the flag list above has the same order, which makes it easy to
            // compare.
            return c.PlaygroundResourceList(in.string("business-type"), in.integer("business-id"),
                                            in.integer("element-id"), in.integer("course-id"),
                                            in.integer("scenario-id"));
          }),
      platformLeaf("task-list", "获取 playground 任务列表", {}, {uuidRequired()},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     return c.PlaygroundTaskList(in.string("uuid"));
                   }),
      platformLeaf("payload", "获取资源连接 payload（预签名 content，可用于 region resource create）", {},
                   {
                       stringFlag("uuid", "playground UUID（与 --business-id 二选一）"),
                       businessType(),
                       intFlag("business-id", "业务 ID（与 --uuid 二选一）"),
                       stringFlag("content-resource-ids", "内容资源 ID 列表（逗号分隔）"),
                       boolFlag("use-saved", "使用已保存的镜像启动（需配合 --saved-image-id）"),
                       intFlag("saved-image-id", "已保存镜像 ID（0=启动新实例，>0=使用指定镜像）"),
                   },
                   [](const api::Client& c, const Ids&, const Invocation& in) { return payload(c, in); },
                   {"vr-payload"}),
      playgroundSaveImageListCommand(),
      platformLeaf("ws-payload", "获取 WebSocket 连接参数", {},
                   {businessType(), businessID(), stringFlag("business-scene-type", "业务场景类型", "classroom")},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     // Business type and scene type are separate keys that both default to
                     // "classroom"; changing one flag leaves the other as it was.
                     return c.WsPayload({{"business_type", in.string("business-type")},
                                         {"business_id", decimal(in, "business-id")},
                                         {"business_scene_type", in.string("business-scene-type")}});
                   }),
      deductionGroup(),
      platformLeaf("detect-payload", "获取检测 payload（用于 region detect API）", {},
                   {uuidRequired(), conditionID(), stringFlag("user-input", "用户输入内容")},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     // The user input goes along even when the flag is absent, because only
                     // question conditions call for an answer.
                     return c.DetectPayload(in.string("uuid"), in.integer("condition-id"), in.string("user-input"));
                   }),
      platformLeaf("detect-save", "保存检测结果", {}, {required(stringFlag("result", "检测结果 JSON（必填）"))},
                   [](const api::Client& c, const Ids&, const Invocation& in) { return detectSave(c, in); }),
      platformLeaf("detect-submitlog", "获取检测提交日志", {},
                   {uuidRequired(), conditionID(), intFlag("page", "页码", "1"), intFlag("page-size", "每页数量", "5")},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     // By the note the log runs newest first, so the defaults (page 1, size 5)
                     // show the five latest submissions, and page 2 shows the sixth to the tenth.
                     return c.DetectSubmitLog(in.string("uuid"), in.integer("condition-id"), in.integer("page"),
                                              in.integer("page-size"));
                   }),
      playgroundDetectWaitCommand(),
  });
}

}  // namespace vantorel::command
