/*
 * Classifies tools by name from tables fixed at compile time: one records whether a tool's
 * requests read, change or destroy, whether a repeat adds nothing and whether it contacts an
 * address from its arguments, and a second lists the tools that may run for minutes. In tools.cpp,
 * hintsFor turns the result of factsFor into a tool's annotations, and definitionOf asks runsLong
 * whether to offer task support. Lookups compare exact text, so a row takes effect only if it
 * spells the name as tools.cpp builds it: command words joined by underscores, with hyphens
 * replaced. Nothing here changes at run time, so the lookups need no order or locking.
 */
#include "mcp/tool_facts.hpp"

#include <algorithm>
#include <array>

namespace vantorel::mcp {
namespace {

// hintsFor derives readOnlyHint from this value alone, so marking a row R promises clients that
// the call leaves nothing changed. The HTTP method does not settle it: region_resource_status is a
// POST marked R, while s3_get_put_url is a GET marked C because it mints an upload grant.
constexpr Effect R = Effect::Reads;
// C leaves both readOnlyHint and destructiveHint false. Whether a repeat matters is judged
// separately in the next column: course_update is true, since sending the same edit twice ends in
// the same state, and course_create is false, since a second call makes a second course. The word
// "create" does not decide it either: resource_element_create posts a "set" request and is true.
constexpr Effect C = Effect::Changes;
// D sets destructiveHint, and it covers more than deletes: region_resource_stop ends a resource,
// and region_remote_cmd_execute runs a command whose effect this table cannot bound. The other
// columns stay independent of it. For example, course_delete is {D, true, false}, which hintsFor
// turns into readOnly false, destructive true, idempotent true, openWorld false.
constexpr Effect D = Effect::Destroys;

// One row per tool: what its requests do, judged from the endpoints it
// calls (listed in the last column; "{t}" is the tenant, "region:" an
// address from the arguments). A GET that mints something (a classroom, an
// upload grant, a conversion job, a charge) changes the world all the same.
constexpr std::array kFacts = {
    // tool                                    effect idem  open  endpoints
    ToolFacts{"auth_status", R, true, false, "the local credentials file (token masked)"},
    ToolFacts{"tenant_detail", R, true, false, "GET /api/tenant/v3/{t}/detail"},
    ToolFacts{"tenant_list", R, true, false, "GET /api/tenant/v3/base/list"},
    ToolFacts{"registry_create", C, false, false, "POST harbor/create"},
    ToolFacts{"registry_detail", R, true, false, "GET harbor/detail"},
    ToolFacts{"registry_account", R, true, false, "GET harbor/robot-account"},
    ToolFacts{"course_list", R, true, false, "GET course/list"},
    ToolFacts{"course_author_list", R, true, false, "GET course/author/list"},
    ToolFacts{"course_get", R, true, false, "GET course/{id}/detail"},
    ToolFacts{"course_create", C, false, false, "POST course/create"},
    ToolFacts{"course_update", C, true, false, "POST course/{id}/edit"},
    ToolFacts{"course_delete", D, true, false, "POST course/{id}/delete"},
    ToolFacts{"course_publish", C, false, false, "POST course/{id}/publish, GET market/apply/{id}/status|detail"},
    ToolFacts{"course_publish_version", C, false, false,
              "POST course/{id}/publish/version, GET market/apply/{id}/status|detail"},
    ToolFacts{"course_introduce", C, true, false, "POST course/{id}/introduce/edit"},
    ToolFacts{"resource_definitions", R, true, false, "GET resource/definition"},
    ToolFacts{"resource_course_create", C, false, false,
              "GET image/list, image-families/list, POST course resource create, labels/edit"},
    ToolFacts{"resource_course_update", C, true, false,
              "GET image/list, image-families/list, POST course resource {id}/edit, labels/edit"},
    ToolFacts{"resource_course_delete", D, true, false, "POST course resource {id}/delete"},
    ToolFacts{"resource_course_labels", R, true, false, "GET course resource label/list"},
    ToolFacts{"resource_course_list", R, true, false, "GET course resource list"},
    ToolFacts{"resource_element_create", C, true, false,
              "GET course resource list, POST element/training/{id}/set/resource/selector"},
    ToolFacts{"resource_element_list", R, true, false, "GET element/training/{id}/content/resource/list"},
    ToolFacts{"chapter_list", R, true, false, "GET chapter/list"},
    ToolFacts{"chapter_create", C, false, false, "POST chapter/create"},
    ToolFacts{"chapter_update", C, true, false, "POST chapter/{id}/edit"},
    ToolFacts{"chapter_delete", D, true, false, "POST chapter/{id}/delete"},
    ToolFacts{"chapter_reorder", C, true, false, "POST chapter/listorder"},
    ToolFacts{"scenario_list", R, true, false, "GET scenario/list"},
    ToolFacts{"scenario_get", R, true, false, "GET scenario/{id}/detail"},
    ToolFacts{"scenario_create", C, false, false, "POST scenario/create"},
    ToolFacts{"scenario_update", C, true, false, "POST scenario/{id}/edit"},
    ToolFacts{"scenario_delete", D, true, false, "POST scenario/{id}/delete"},
    ToolFacts{"scenario_reorder", C, true, false, "POST scenario/listorder"},
    ToolFacts{"scenario_lock", C, true, false, "POST scenario/{id}/lock"},
    ToolFacts{"scenario_unlock", C, true, false, "POST scenario/{id}/unlock"},
    ToolFacts{"scenario_lock_status", R, true, false, "GET scenario/{id}/lock/status"},
    ToolFacts{"scenario_preview", C, false, false, "POST scenario/{id}/preview (creates a classroom)"},
    ToolFacts{"element_list", R, true, false, "GET element/list"},
    ToolFacts{"element_get", R, true, false, "GET element/{id}/detail"},
    ToolFacts{"element_init", C, false, false, "POST element/init_create"},
    ToolFacts{"element_update", C, true, false, "POST element/{type}/{id}/edit"},
    ToolFacts{"element_create_or_update_learn_material", C, false, false,
              "GET s3/put-url, PUT object, GET createofficeconversiontask, getofficeconversiontask, POST "
              "element/init_create or element/learn_material/{id}/edit"},
    ToolFacts{"element_create_or_update_video", C, false, false,
              "GET s3/put-url, PUT objects, POST element/init_create or element/video/{id}/edit"},
    ToolFacts{"element_delete", D, true, false, "POST element/{id}/delete"},
    ToolFacts{"task_create", C, false, false, "POST task/create"},
    ToolFacts{"task_list", R, true, false, "GET task/list"},
    ToolFacts{"task_get", R, true, false, "GET task/{id}/detail"},
    ToolFacts{"task_update", C, true, false, "POST task/{id}/edit"},
    ToolFacts{"task_delete", D, true, false, "POST task/{id}/delete"},
    ToolFacts{"task_reorder", C, true, false, "POST task/listorder"},
    ToolFacts{"task_condition_create", C, false, false, "POST task/{id}/condition/create"},
    ToolFacts{"task_condition_update", C, true, false, "POST task/{id}/condition/{id}/edit"},
    ToolFacts{"task_condition_delete", D, true, false, "POST task/{id}/condition/{id}/delete"},
    ToolFacts{"s3_get_put_url", C, false, false, "GET /api/s3/put-url (mints an upload grant)"},
    ToolFacts{"s3_get_url", R, true, false, "GET /api/s3/v2/get-url"},
    ToolFacts{"asset_create_office_conversion_task", C, false, false, "GET createofficeconversiontask (starts a job)"},
    ToolFacts{"asset_get_office_conversion_task", R, true, false, "GET getofficeconversiontask"},
    ToolFacts{"asset_create_markdown_conversion_task", C, false, false, "POST asset/upload/markdown (starts a job)"},
    ToolFacts{"asset_get_markdown_conversion_content", R, true, false, "GET asset/upload/markdown/content"},
    ToolFacts{"asset_convert_file", C, false, false, "GET createofficeconversiontask, getofficeconversiontask"},
    ToolFacts{"image_list", R, true, false, "GET image/list"},
    ToolFacts{"image_flavors", R, true, false, "GET image-families/list"},
    ToolFacts{"image_save", C, false, false, "POST image-builder/image/save"},
    ToolFacts{"image_build_start", C, false, false,
              "POST image-builder/store, tags/store, files/store, create-build-payload, GET s3/put-url, PUT objects, "
              "region: POST imagebuilder/create"},
    ToolFacts{"image_build_status", R, true, true, "region: GET imagebuilder/{id}/status"},
    ToolFacts{"image_build_wait", R, true, true, "region: GET imagebuilder/{id}/status, {id}/info"},
    ToolFacts{"image_build_save", C, false, false,
              "GET image-builder/{id}/show, POST histories/list, histories/update, histories/push, image/save"},
    ToolFacts{"playground_init", C, false, false, "GET /api/v2/playground (opens a playground context)"},
    ToolFacts{"playground_catalog", R, true, false, "GET playground/vr/catalog"},
    ToolFacts{"playground_heartbeat", C, false, false, "POST playground/heartbeat (extends the session)"},
    ToolFacts{"playground_resource_list", R, true, false, "GET playground/vr/content/resource/list"},
    ToolFacts{"playground_task_list", R, true, false, "GET playground/task/list"},
    ToolFacts{"playground_payload", R, true, false, "GET playground/{uuid}/vr/payload or playground/vr/payload"},
    ToolFacts{"playground_save_image_list", R, true, true, "region: POST save_image_list_url"},
    ToolFacts{"playground_ws_payload", R, true, false, "GET /api/common/ws/payload"},
    ToolFacts{"playground_deduction_config", R, true, false, "GET /api/deduction/config"},
    ToolFacts{"playground_deduction_cert", C, false, false, "POST /api/deduction/cert (charges credits)"},
    ToolFacts{"playground_detect_payload", R, true, false, "GET playground/detect/payload"},
    ToolFacts{"playground_detect_save", C, false, false, "POST playground/detect/save"},
    ToolFacts{"playground_detect_submitlog", R, true, false, "GET playground/detect/submitlog"},
    ToolFacts{"playground_detect_wait", C, false, true,
              "GET detect/payload, ws/payload, region: POST virtual-resource/detect, messaging channel"},
    ToolFacts{"region_remote_cmd_execute", D, false, true, "region: POST virtual-resource/remotecmd (runs a command)"},
    ToolFacts{"region_remote_cmd_status", R, true, true, "region: GET remotecmd/uuid/{uuid}/status"},
    ToolFacts{"region_remote_cmd_all_status", R, true, true, "region: POST remotecmd/all/status"},
    ToolFacts{"region_resource_create", C, false, true, "region: POST virtual-resource/create"},
    ToolFacts{"region_resource_status", R, true, true, "region: POST virtual-resource/status"},
    ToolFacts{"region_resource_conn", R, true, true, "region: POST virtual-resource/conn"},
    ToolFacts{"region_resource_destroy", D, true, true, "region: POST virtual-resource/delete"},
    ToolFacts{"region_resource_stop", D, true, true, "region: POST virtual-resource/stop"},
    ToolFacts{"region_resource_network", R, true, true, "region: POST virtual-resource/network"},
    ToolFacts{"region_detect_start", C, false, true, "region: POST virtual-resource/detect (starts a detection)"},
    ToolFacts{"region_detect_status", R, true, true, "region: GET virtual-resource/detect/status"},
    ToolFacts{"course_export", R, true, false, "GET course detail and the list/get of its whole tree"},
    ToolFacts{"course_plan", R, true, false, "GET course detail and the list/get of its whole tree"},
    // Destroys: with prune it deletes what the document leaves out.
    ToolFacts{"course_apply", D, true, false,
              "GET the course tree, POST create/edit/delete/listorder, GET s3/put-url, PUT objects, conversions"},
};

// Kept apart from kFacts, so a new tool that waits for something needs an entry in both places;
// nothing ties the two together. What counts is the waiting, not the starting: image_build_wait is
// listed and image_build_start is not, and asset_convert_file, which calls both the create and the
// get endpoint of a conversion, is listed while asset_create_office_conversion_task, which only
// starts the job, is not. A name left out here still works, but its definition then lacks the
// taskSupport entry.
constexpr std::string_view kLongRunning[] = {
    "course_publish",     "course_publish_version", "asset_convert_file", "element_create_or_update_learn_material",
    "element_create_or_update_video", "image_build_wait", "playground_detect_wait",
};

}  // namespace

// The span views the static table without copying it, and the strings in the rows are literals, so
// callers may keep both for the life of the process. The array's size is deduced from its rows, so
// a new row appears here without a count to update.
std::span<const ToolFacts> toolFacts() { return kFacts; }

// Matching is exact and case-sensitive, and an empty or unknown name gives false, which means
// "ordinary call" rather than an error. The scan is linear, which is cheap for seven names.
bool runsLong(std::string_view tool) {
  return std::find(std::begin(kLongRunning), std::end(kLongRunning), tool) != std::end(kLongRunning);
}

// Returns a copy of the row, not a reference into the table. Its string views still point at
// literals, so the copy stays valid after the `tool` argument is gone.
std::optional<ToolFacts> factsFor(std::string_view tool) {
  // The search stops at the first row with this name. A duplicate further down would be ignored
  // without a warning, so names must stay unique.
  auto it = std::find_if(kFacts.begin(), kFacts.end(), [&](const ToolFacts& f) { return f.tool == tool; });
  // A missing row has to be told apart from a real one. A default-built ToolFacts has effect
  // Reads, so returning that would present an unclassified tool as read-only; the empty optional
  // lets hintsFor assume the worst instead.
  if (it == kFacts.end()) return std::nullopt;
  return *it;
}

}  // namespace vantorel::mcp
