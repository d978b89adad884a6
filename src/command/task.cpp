/*
 * Defines the commands for a training element's tasks and, in a nested group, for the scored
 * conditions of a task. Flag builders shared by create and update take a bool that decides what is
 * required, and matching readers turn the parsed flags into a request: readTask fills a complete
 * task, conditionBody a JSON object that on update holds just the members given. The command
 * bodies read their input first and call the client last, so an input error sends nothing. An
 * element id goes with each of these calls.
 */
#include <cmath>

#include "command/authoring.hpp"
#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "support/gofmt.hpp"

namespace vantorel::command {
namespace {

FlagSpec elementIDFlag() {
  return required(intFlag("element-id", "所属元素 ID（必填）"));
}

// Flags of task create and task update: update requires every text.
std::vector<FlagSpec> taskFlags(bool update) {
  // On create the text flag stays optional; on update its usage gains the suffix and it becomes
  // required, so 任务描述 turns into 任务描述（必填）. An update sends the whole task, so a text left out
  // could not stand for "keep the stored one".
  auto text = [update](std::string name, std::string usage) {
    return update ? required(stringFlag(std::move(name), usage + "（必填）")) : stringFlag(std::move(name), usage);
  };
  return {
      elementIDFlag(),
      required(alias(stringFlag("name", "任务名称（必填）"), "-n")),
      textOrFile(text("description", "任务描述")),
      textOrFile(text("analysis", "任务解析")),
      required(intFlag("layer", "层级（必填）")),
      intFlag("listorder-id", "排序位置"),
  };
}

Result<api::Client::TaskRequest> readTask(const Invocation& in) {
  api::Client::TaskRequest task;
  task.name = in.string("name");
  auto description = resolveContent(in.string("description"));
  if (!description) return std::unexpected(description.error());
  task.description = std::move(*description);
  auto analysis = resolveContent(in.string("analysis"));
  if (!analysis) return std::unexpected(analysis.error());
  task.analysis = std::move(*analysis);
  task.layer = in.integer("layer");
  // Read without asking whether it was given: on create an omitted flag yields its default 0,
  // which the note on listorder-id describes as appending.
  task.listorderID = in.integer("listorder-id");
  return task;
}

// Flags of the condition commands; `create` marks the core members required.
std::vector<FlagSpec> conditionFlags(bool create) {
  // Adds the suffix and the required mark together, so the usage text and the check stay in step.
  // On update the flag is returned unchanged and may be left out.
  auto core = [create](FlagSpec flag) {
    if (create) {
      flag.usage += "（必填）";
      return required(std::move(flag));
    }
    return flag;
  };
  std::vector<FlagSpec> flags{elementIDFlag(), required(intFlag("task-id", "任务 ID（必填）"))};
  // On create the condition has no id yet, so the flag is added for update alone.
  if (!create) flags.push_back(required(intFlag("condition-id", "条件 ID（必填）")));
  flags.push_back(core(stringFlag("name", "条件名称")));
  flags.push_back(core(intFlag("type", "条件类型：0=智能检测, 1=答题")));
  flags.push_back(core(intFlag("layer", "所属层级")));
  flags.push_back(core(floatFlag("score", "分值")));
  flags.push_back(textOrFile(stringFlag("description", "条件描述")));
  flags.push_back(intFlag("listorder-id", "排序位置"));
  // The hints about type=0 and type=1 are usage text; neither this list nor conditionBody compares
  // type with the document given.
  flags.push_back(textOrFile(stringFlag("script", create ? "检测脚本 JSON（type=0 时使用）" : "检测脚本 JSON")));
  flags.push_back(textOrFile(stringFlag("content", create ? "题目内容 JSON（type=1 时使用）" : "题目内容 JSON")));
  return flags;
}

// The condition body: on create the core members always travel, on update
// only the flags that appeared; nested JSON for script and content.
Result<nlohmann::json> conditionBody(const Invocation& in, bool create) {
  // Starts as an object because a default json value is null: an update with no member flags then
  // yields {} and not null.
  nlohmann::json body = nlohmann::json::object();
  // For example, update with `--score 5` as its one member flag produces {"score": 5.0}, while
  // create writes name, type, layer, score and listorder_id even where a value equals its default.
  auto wanted = [&](std::string_view flag) { return create || in.isSet(flag); };
  if (wanted("name")) body["name"] = in.string("name");
  if (wanted("type")) body["type"] = in.integer("type");
  if (wanted("layer")) body["layer"] = in.integer("layer");
  if (wanted("score")) {
    // JSON has no NaN or infinity; refuse them rather than send null.
    const double score = in.number("score");
    if (!std::isfinite(score)) return fail("json: unsupported value: " + gofmt::formatG(score));
    body["score"] = score;
  }
  // Create sends the position even when the flag is absent, as 0. Update must not do so, or
  // changing a score would also send a position, so it has its own test further down.
  if (create) body["listorder_id"] = in.integer("listorder-id");
  // Here both modes ask isSet: without the flag the key is absent, which is different from sending
  // an empty description.
  if (in.isSet("description")) {
    auto description = resolveContent(in.string("description"));
    if (!description) return std::unexpected(description.error());
    body["description"] = std::move(*description);
  }
  if (!create && in.isSet("listorder-id")) body["listorder_id"] = in.integer("listorder-id");
  // script is handled before content, so if both fail the error is about script. The order of
  // these steps decides which error is seen, not the output, since nlohmann::json keeps its keys
  // sorted.
  if (auto ok = injectJSONFlag(in, "script", body, "script"); !ok) return std::unexpected(ok.error());
  if (auto ok = injectJSONFlag(in, "content", body, "content"); !ok) return std::unexpected(ok.error());
  return body;
}

}  // namespace

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kTaskArgs[] = {
    notes::kTaskId,
    notes::kElementIdFlag,
    {"layer", "Level of the task in the element's task tree (1 for a top-level task)."},
    {"listorder-id", "Position among the element's tasks (0 appends)."},
    {"description", "What the learner has to do."},
    {"analysis", "The explanation shown after the task (解析)."},
};
constexpr ArgumentNote kElementOnly[] = {notes::kElementIdFlag};
constexpr ArgumentNote kTaskAndElement[] = {notes::kTaskId, notes::kElementIdFlag};
constexpr ArgumentNote kReorderArgs[] = {notes::kElementIdFlag, {"ids", "Every task id of the element, in the new order."}};
// One list covers the three condition leaves, although create has no condition-id flag and delete
// has none of the members from type onward.
constexpr ArgumentNote kConditionArgs[] = {
    notes::kElementIdFlag,
    notes::kTaskId,
    notes::kConditionIdFlag,
    {"type", "0 = automatic check (智能检测, uses `script`), 1 = question (答题, uses `content`)."},
    {"layer", "Level of the condition (1 unless told otherwise)."},
    {"score", "Points the condition is worth."},
    {"listorder-id", "Position among the task's conditions."},
    {"script", "The check script document for type 0 (for example {\"cmd\": \"test -f /tmp/ok\"})."},
    {"content", "The question document for type 1."},
};
// Names are paths inside the group: "condition create" is the create leaf of the nested condition
// group, distinct from the task's own "create".
constexpr LeafNotes kTaskNotes[] = {
    {"create",
     {"Adds a task to a training element. The result is the new task; its `id` is what task_condition_create "
      "takes.",
      kTaskArgs}},
    {"list", {"The tasks of a training element, in order, with their conditions.", kElementOnly}},
    {"get", {"One task's details: name, description, analysis, layer and its conditions.", kTaskAndElement}},
    {"update",
     {"Replaces a task's name, description, analysis and layer (all required: pass the current values of what "
      "should stay; task_get shows them).",
      kTaskArgs}},
    {"delete", {"Deletes a task with its conditions. Cannot be undone.", kTaskAndElement}},
    {"reorder", {"Puts an element's tasks in the given order.", kReorderArgs}},
    {"condition create",
     {"Adds a scored condition to a task: an automatic check (type 0 with `script`) or a question (type 1 with "
      "`content`). The result is the new condition; its `id` is what playground_detect_wait checks.",
      kConditionArgs}},
    {"condition update",
     {"Changes the given members of a condition; members left out keep their stored values.", kConditionArgs}},
    {"condition delete", {"Deletes a condition. Cannot be undone.", kConditionArgs}},
};

}  // namespace

std::vector<CommandSpec> taskGroupCommands() {
  return withNotes(kTaskNotes, {
      platformAction("create", "创建任务", {}, taskFlags(false),
                     [](const api::Client& c, const Ids&, const Invocation& in) -> Status {
                       const int64_t elementID = in.integer("element-id");
                       auto task = readTask(in);
                       if (!task) return std::unexpected(task.error());
                       return printResult(c.TaskCreate(elementID, *task));
                     }),
      platformLeaf(
          "list", "获取任务列表", {}, {elementIDFlag()},
          [](const api::Client& c, const Ids&, const Invocation& in) { return c.TaskList(in.integer("element-id")); }),
      platformLeaf("get", "获取任务详情", {"task_id"}, {elementIDFlag()},
                   [](const api::Client& c, const Ids& ids, const Invocation& in) {
                     // Both arguments are plain integers, so swapping element and task would still
                     // compile; the element id goes first.
                     return c.TaskGet(in.integer("element-id"), ids[0]);
                   }),
      platformAction("update", "更新任务", {"task_id"}, taskFlags(true),
                     [](const api::Client& c, const Ids& ids, const Invocation& in) -> Status {
                       auto task = readTask(in);
                       if (!task) return std::unexpected(task.error());
                       return printResult(c.TaskUpdate(in.integer("element-id"), ids[0], *task));
                     }),
      platformLeaf("delete", "删除任务", {"task_id"}, {elementIDFlag()},
                   [](const api::Client& c, const Ids& ids, const Invocation& in) {
                     return c.TaskDelete(in.integer("element-id"), ids[0]);
                   }),
      platformAction("reorder", "重新排序任务", {},
                     {elementIDFlag(), required(stringFlag("ids", "任务 ID 列表（逗号分隔，必填）"))},
                     [](const api::Client& c, const Ids&, const Invocation& in) -> Status {
                       const int64_t elementID = in.integer("element-id");
                       // The list's order is the new order: `--ids 3,1,2` puts task 3 first. A
                       // list that does not parse ends the command before TaskReorder.
                       auto order = parseIDs(in.string("ids"));
                       if (!order) return std::unexpected(order.error());
                       return printResult(c.TaskReorder(elementID, *order));
                     }),
      group("condition", "任务条件管理",
            {
                platformAction("create", "创建任务条件", {}, conditionFlags(true),
                               [](const api::Client& c, const Ids&, const Invocation& in) -> Status {
                                 // element-id and task-id go to the client beside the body, not in
                                 // it. This leaf names no positional ids, so its Ids argument is
                                 // empty.
                                 auto body = conditionBody(in, true);
                                 if (!body) return std::unexpected(body.error());
                                 return printResult(
                                     c.TaskConditionCreate(in.integer("element-id"), in.integer("task-id"), *body));
                               }),
                platformAction("update", "更新任务条件", {}, conditionFlags(false),
                               [](const api::Client& c, const Ids&, const Invocation& in) -> Status {
                                 // false limits the body to members whose flags appeared; the
                                 // three ids are required and say which condition it applies to.
                                 auto body = conditionBody(in, false);
                                 if (!body) return std::unexpected(body.error());
                                 return printResult(c.TaskConditionUpdate(in.integer("element-id"),
                                                                          in.integer("task-id"),
                                                                          in.integer("condition-id"), *body));
                               }),
                platformLeaf("delete", "删除任务条件", {},
                             {elementIDFlag(), required(intFlag("task-id", "任务 ID（必填）")),
                              required(intFlag("condition-id", "条件 ID（必填）"))},
                             [](const api::Client& c, const Ids&, const Invocation& in) {
                               // Uses the same order of ids as update: element, task, condition.
                               return c.TaskConditionDelete(in.integer("element-id"), in.integer("task-id"),
                                                            in.integer("condition-id"));
                             }),
            }),
  });
}

}  // namespace vantorel::command
