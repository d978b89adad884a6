// Tasks of a training element and the conditions of a task.
#include <fmt/format.h>

#include <set>

#include "sandbox/routes/common.hpp"
#include "sandbox/routes/routes.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

constexpr std::string_view kTaskLabel = "任务";
constexpr std::string_view kConditionLabel = "任务条件";

// The task named in the path, which must belong to the element in the path.
Out<nlohmann::json> ownTask(Ctx& ctx) {
  // The task is fetched by its id alone, so the element check can't be left to the lookup. For
  // example, a task whose element_id is 3, requested under element 4, exists but still gets a 404.
  auto element = trainingElement(ctx);
  if (!element) return element;
  auto task = mustGet(ctx.records, kind::kTask, ctx.id("task"), kTaskLabel);
  if (!task) return task;
  if (memberInt(*task, "element_id") != ctx.id("element")) {
    return notFound(fmt::format("任务 {} 不属于内容元素 {}", ctx.id("task"), ctx.id("element")));
  }
  return task;
}

// Conditions are separate records stored under the task's id and are joined only for the reply.
// Call this after insert or put: the task must already have its id, and the added member must not
// end up in the stored record.
nlohmann::json withConditions(Ctx& ctx, nlohmann::json task) {
  task["conditions"] = nlohmann::json(ctx.records.list(kind::kCondition, memberInt(task, "id")));
  return task;
}

// Reads the task members of a create or edit body into `task`.
Out<void> readTask(const nlohmann::json& body, nlohmann::json& task) {
  // All members are parsed and checked before the first assignment, so a failure leaves `task`
  // untouched. In each value the outer level reports a parse error and the inner one tells whether
  // the member was present.
  auto name = jsonText(body, "name");
  if (!name) return std::unexpected(name.error());
  auto layer = jsonInt(body, "layer");
  if (!layer) return std::unexpected(layer.error());
  auto order = jsonInt(body, "listorder_id");
  if (!order) return std::unexpected(order.error());
  auto description = jsonText(body, "description");
  if (!description) return std::unexpected(description.error());
  auto analysis = jsonText(body, "analysis");
  if (!analysis) return std::unexpected(analysis.error());
  if (!*name || (*name)->empty()) return badRequest("缺少参数 name");
  // This tests presence, not value, so a layer of 0 is accepted. Name and layer are required on
  // edits as well as on creation.
  if (!*layer) return badRequest("缺少参数 layer");
  task["name"] = **name;
  task["layer"] = **layer;
  // Optional members are written only when given; otherwise `task` keeps what the caller put
  // there, which is the defaults for create and the stored values for update.
  if (*order) task["listorder_id"] = **order;
  if (*description) task["description"] = **description;
  if (*analysis) task["analysis"] = **analysis;
  return {};
}

Out<nlohmann::json> create(Ctx& ctx) {
  auto element = trainingElement(ctx);
  if (!element) return element;
  auto body = ctx.jsonObject();
  if (!body) return body;
  // The element id comes from the path, and readTask doesn't touch it, so the body can't move the
  // task elsewhere. The two texts are preset because readTask skips them when absent.
  nlohmann::json task = {{"element_id", ctx.id("element")}, {"description", ""}, {"analysis", ""}};
  if (auto ok = readTask(*body, task); !ok) return std::unexpected(ok.error());
  // The returned record replaces the local one because withConditions needs the id that insert
  // assigned.
  task = ctx.records.insert(kind::kTask, ctx.id("element"), std::move(task));
  return withConditions(ctx, std::move(task));
}

Out<nlohmann::json> list(Ctx& ctx) {
  auto element = trainingElement(ctx);
  if (!element) return element;
  std::vector<nlohmann::json> tasks;
  for (auto& task : ctx.records.list(kind::kTask, ctx.id("element"))) tasks.push_back(withConditions(ctx, task));
  return listOf(std::move(tasks));
}

Out<nlohmann::json> get(Ctx& ctx) {
  auto task = ownTask(ctx);
  if (!task) return task;
  return withConditions(ctx, std::move(*task));
}

Out<nlohmann::json> update(Ctx& ctx) {
  auto task = ownTask(ctx);
  if (!task) return task;
  auto body = ctx.jsonObject();
  if (!body) return body;
  // The edits go into the fetched copy, and the store changes only at the put, after the whole
  // body has been accepted.
  if (auto ok = readTask(*body, *task); !ok) return std::unexpected(ok.error());
  ctx.records.put(kind::kTask, *task);
  return withConditions(ctx, ctx.records.get(kind::kTask, ctx.id("task")).value_or(*task));
}

Out<nlohmann::json> remove(Ctx& ctx) {
  auto task = ownTask(ctx);
  if (!task) return task;
  // Removal goes by id alone, so ownTask must come first to tie that id to a task of this element.
  ctx.records.removeTree(ctx.id("task"));
  return nlohmann::json{{"id", ctx.id("task")}};
}

// Works in two passes: the first checks every entry and collects edited copies, the second writes
// them. One bad entry therefore leaves the whole order as it was. An empty array writes nothing
// and simply returns the current tasks.
Out<nlohmann::json> reorder(Ctx& ctx) {
  auto element = trainingElement(ctx);
  if (!element) return element;
  auto body = ctx.jsonObject();
  if (!body) return body;
  const auto* order = json::find(*body, "order");
  if (order == nullptr || !order->is_array()) return badRequest("参数 order 必须是数组");
  std::set<int64_t> seen;
  std::vector<nlohmann::json> changed;
  for (const auto& entry : *order) {
    if (!entry.is_object()) return badRequest("参数 order 的每一项必须是对象");
    auto id = jsonInt(entry, "id");
    if (!id) return std::unexpected(id.error());
    // The layer is parsed only so that a malformed one is refused; its value isn't used.
    auto layer = jsonInt(entry, "layer");
    if (!layer) return std::unexpected(layer.error());
    auto position = jsonInt(entry, "listorder_id");
    if (!position) return std::unexpected(position.error());
    if (!*id || !*position) return badRequest("参数 order 的每一项需要 id 和 listorder_id");
    // Each entry edits its own fresh copy from the store, so with a repeated id the last write
    // would silently win. Given ids 5, 6, 5, the third entry fails and neither task is changed.
    if (!seen.insert(**id).second) return badRequest(fmt::format("任务 {} 重复出现", **id));
    // An unknown id and a task of another element get the same answer, a bad request rather than a
    // 404, since the id comes from the body and not the path.
    auto task = ctx.records.get(kind::kTask, **id);
    if (!task || memberInt(*task, "element_id") != ctx.id("element")) {
      return badRequest(fmt::format("任务 {} 不属于内容元素 {}", **id, ctx.id("element")));
    }
    // Only the order changes: clients send a placeholder layer (0) in
    // every entry, so a task keeps the layer it was created or edited with.
    (*task)["listorder_id"] = **position;
    changed.push_back(std::move(*task));
  }
  for (const auto& task : changed) ctx.records.put(kind::kTask, task);
  std::vector<nlohmann::json> tasks;
  // The reply covers all tasks listed under the element, including those the request didn't
  // mention, whose positions are unchanged.
  for (auto& task : ctx.records.list(kind::kTask, ctx.id("element"))) tasks.push_back(withConditions(ctx, task));
  return listOf(std::move(tasks));
}

// Reads condition members; `creating` requires the four that a new
// condition cannot do without.
Out<void> readCondition(const nlohmann::json& body, nlohmann::json& condition, bool creating) {
  // Follows readTask's order of parsing, checking and then writing, so `condition` stays unchanged
  // on failure. With `creating` false, absent members keep their stored values.
  auto name = jsonText(body, "name");
  if (!name) return std::unexpected(name.error());
  auto type = jsonInt(body, "type");
  if (!type) return std::unexpected(type.error());
  auto layer = jsonInt(body, "layer");
  if (!layer) return std::unexpected(layer.error());
  auto score = jsonNumber(body, "score");
  if (!score) return std::unexpected(score.error());
  auto order = jsonInt(body, "listorder_id");
  if (!order) return std::unexpected(order.error());
  auto description = jsonText(body, "description");
  if (!description) return std::unexpected(description.error());
  if (creating) {
    if (!*name || (*name)->empty()) return badRequest("缺少参数 name");
    if (!*type) return badRequest("缺少参数 type");
    if (!*layer) return badRequest("缺少参数 layer");
    if (!*score) return badRequest("缺少参数 score");
  }
  // These limits apply to edits too, but only to members that were given; the presence test also
  // guards the dereference after it. A score of 0 or 0.5 passes, -1 doesn't.
  if (*type && **type != 0 && **type != 1) return badRequest("参数 type 必须是 0（智能检测）或 1（答题）");
  if (*score && **score < 0) return badRequest("参数 score 不能为负数");
  if (*name) condition["name"] = **name;
  if (*type) condition["type"] = **type;
  if (*layer) condition["layer"] = **layer;
  if (*score) condition["score"] = **score;
  if (*order) condition["listorder_id"] = **order;
  if (*description) condition["description"] = **description;
  // Both members are copied as they stand, without a check of their JSON type. When json::find
  // returns no member, the existing value stays.
  for (const char* key : {"script", "content"}) {
    if (const auto* member = json::find(body, key)) condition[key] = *member;
  }
  return {};
}

Out<nlohmann::json> conditionCreate(Ctx& ctx) {
  auto task = ownTask(ctx);
  if (!task) return task;
  auto body = ctx.jsonObject();
  if (!body) return body;
  // Both parent ids come from the path, which ownTask has verified. Script and content start as
  // JSON null so the record has these members even when the body omits them.
  nlohmann::json condition = {{"task_id", ctx.id("task")}, {"element_id", ctx.id("element")}, {"description", ""},
                              {"script", nullptr},          {"content", nullptr}};
  if (auto ok = readCondition(*body, condition, true); !ok) return std::unexpected(ok.error());
  return ctx.records.insert(kind::kCondition, ctx.id("task"), std::move(condition));
}

// Checks the whole chain in the path: ownTask ties the task to the element, then task_id ties the
// condition to the task. A condition of a sibling task is thus a 404 even though its id exists.
Out<nlohmann::json> ownCondition(Ctx& ctx) {
  auto task = ownTask(ctx);
  if (!task) return task;
  auto condition = mustGet(ctx.records, kind::kCondition, ctx.id("condition"), kConditionLabel);
  if (!condition) return condition;
  if (memberInt(*condition, "task_id") != ctx.id("task")) {
    return notFound(fmt::format("任务条件 {} 不属于任务 {}", ctx.id("condition"), ctx.id("task")));
  }
  return condition;
}

Out<nlohmann::json> conditionUpdate(Ctx& ctx) {
  auto condition = ownCondition(ctx);
  if (!condition) return condition;
  auto body = ctx.jsonObject();
  if (!body) return body;
  // Passing false lets a client send only the members it wants changed, for instance a new score
  // alone.
  if (auto ok = readCondition(*body, *condition, false); !ok) return std::unexpected(ok.error());
  ctx.records.put(kind::kCondition, *condition);
  return ctx.records.get(kind::kCondition, ctx.id("condition")).value_or(*condition);
}

Out<nlohmann::json> conditionDelete(Ctx& ctx) {
  auto condition = ownCondition(ctx);
  if (!condition) return condition;
  // ownCondition has already confirmed the kind and the parent, neither of which removeTree is
  // told.
  ctx.records.removeTree(ctx.id("condition"));
  return nlohmann::json{{"id", ctx.id("condition")}};
}

}  // namespace

// The fixed paths such as "/list" differ in segment count from those starting with a task id, so
// "list" can't be taken for an id. The element id in the base is available to each handler through
// ctx.id.
std::vector<Route> taskRoutes() {
  const std::string base = "/api/v2/tenant/{tenant}/element/training/{#element}/task";
  return {
      {"POST", base + "/create", create},
      {"GET", base + "/list", list},
      {"GET", base + "/{#task}/detail", get},
      {"POST", base + "/{#task}/edit", update},
      {"POST", base + "/{#task}/delete", remove},
      {"POST", base + "/listorder", reorder},
      {"POST", base + "/{#task}/condition/create", conditionCreate},
      {"POST", base + "/{#task}/condition/{#condition}/edit", conditionUpdate},
      {"POST", base + "/{#task}/condition/{#condition}/delete", conditionDelete},
  };
}

}  // namespace vantorel::sandbox::routes
