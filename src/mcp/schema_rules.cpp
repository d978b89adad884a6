/*
 * Holds two constant tables that refine the tool schemas: one row for a property of some tools, or
 * one for a tool's arguments as a whole. A row names its tools in one space-separated string and
 * carries its constraints as JSON text. Document shapes needed in several places are macros,
 * because adjacent string literals join at compile time into the single text a row holds; they are
 * undefined again after the tables. The two functions at the end give read-only views of the
 * tables.
 */
#include "mcp/schema_rules.hpp"

#include <array>

namespace vantorel::mcp {
namespace {

// The shape of a training document, used in the content rule and again in the conditional rule for
// element_update. No member is required, but those present must have the right type: "order" is
// text, so "1" passes and the number 1 does not. The literals form one JSON object together, so an
// edit must keep the braces balanced across them.
#define TRAINING_CONTENT                                                                                          \
  R"({"type": "object", "description": "实训内容文档（training）", "properties": {)"                               \
  R"("name_config": {"type": "object", "properties": {"task_list_name": {"type": "string"}, "knowledge_name": {"type": "string"}}},)" \
  R"("selector": {"type": "array", "description": "资源选择器（通常由 resource_element_create 维护）"},)"            \
  R"("resources": {"type": "array"},)"                                                                             \
  R"("knowledge": {"type": "array", "items": {"type": "object", "properties": {"name": {"type": "string"}, "describe": {"type": "string"}, "order": {"type": "string", "description": "序号，文本形式，如 \"1\""}}}}}})"

// An array of questions, each with at least a name, a score and one answer. The score is non-empty
// text: {"name": "Q", "score": "10", "answer": ["A"]} passes, and the same question with the
// number 10 or an empty answer array fails. That type 0 needs options is told in the description,
// not checked by the schema. "refrence" is the member's real spelling and must stay.
#define TEST_PAPER_CONTENT                                                                                        \
  R"({"type": "array", "description": "问答试卷（test_paper）：题目数组", "items": {"type": "object", )"            \
  R"("required": ["name", "score", "answer"], "properties": {)"                                                   \
  R"("type": {"type": "integer", "description": "题型：0=选择题（必须有 options），其他值为非选择题"},)"             \
  R"("title": {"type": "string"}, "name": {"type": "string", "minLength": 1, "description": "题目内容"},)"         \
  R"("score": {"type": "string", "minLength": 1, "description": "分值，文本形式，如 \"10\""},)"                   \
  R"("options": {"type": "array", "items": {"type": "string"}, "description": "选项"},)"                          \
  R"("answer": {"type": "array", "minItems": 1, "description": "正确答案"},)"                                    \
  R"("instruction": {"type": "string"}, "refrence": {"type": "string", "description": "参考资料（成员名就是这样拼写）"},)" \
  R"("support_markdown": {"type": "integer", "enum": [0, 1]}, "case_sensitive": {"type": "integer", "enum": [0, 1]}}}})"

// Either the document itself or a string in its place. In the object each key maps to an object
// that must have "param", an array of objects or null: {"ssh": {"param": null}} passes, while {}
// fails for having no key and {"ssh": {}} for having no "param".
#define CONN_CONFIG                                                                                               \
  R"({"anyOf": [{"type": "object", "minProperties": 1, "description": "连接配置：连接方式（如 console、ssh、vnc）到其参数的映射", )" \
  R"("additionalProperties": {"type": "object", "required": ["param"], "properties": {"param": {"type": ["array", "null"], "items": {"type": "object"}}}}}, )" \
  R"({"type": "string", "description": "同一文档的 JSON 文本，或 @文件路径"}]})"

// The values accepted for "type" when an element is created or updated; "training" and
// "test_paper" are also tested by name in the element_update rule below.
#define ELEMENT_TYPES R"({"enum": ["training", "test_paper", "full_slide", "learn_material", "video", "creative"]})"

// The same property name can have different rules in different tools, as "type" does, so a row
// counts only for the tools it names. A schema of "{}" adds no constraint; such a row is there for
// its value form. Items of a comma list may not contain a comma, since "a,b" would become two
// items once joined. IdText enums list each value as text and as integer because both are
// accepted. The image name pattern, one letter plus 1 to 127 characters, agrees with its length
// limits of 2 and 128.
constexpr std::array kPropertyRules = {
    PropertyRule{"element_init element_update", "type", ValueForm::Plain, false, ELEMENT_TYPES},
    PropertyRule{"element_init element_update", "content", ValueForm::JsonDocument, false,
                 R"({"anyOf": [)" TRAINING_CONTENT ", " TEST_PAPER_CONTENT
                 R"(, {"type": "object", "description": "其他类型的内容文档"}, {"type": "string", "description": "内容的 JSON 文本（或其他类型的纯文本），或 @文件路径"}]})"},
    PropertyRule{"resource_course_create resource_course_update", "identifier", ValueForm::Plain, false,
                 R"({"enum": ["container", "vm", "YonBIP"]})"},
    PropertyRule{"resource_course_create resource_course_update", "connections", ValueForm::CommaList, false,
                 R"({"minItems": 1, "items": {"type": "string", "minLength": 1, "pattern": "^[^,]*$"}})"},
    PropertyRule{"chapter_reorder scenario_reorder task_reorder", "ids", ValueForm::CommaList, true,
                 R"({"minItems": 1})"},
    PropertyRule{"playground_payload", "content_resource_ids", ValueForm::CommaList, true, R"({"minItems": 1})"},
    PropertyRule{"task_condition_create task_condition_update", "type", ValueForm::Plain, false,
                 R"({"enum": [0, 1]})"},
    PropertyRule{"task_condition_create task_condition_update", "script", ValueForm::JsonDocument, false,
                 "{}"},
    PropertyRule{"task_condition_create task_condition_update", "content", ValueForm::JsonDocument, false,
                 "{}"},
    PropertyRule{"image_list", "images_type", ValueForm::Plain, false, R"({"enum": [100, 0, 1]})"},
    PropertyRule{"image_flavors", "type", ValueForm::Plain, false, R"({"enum": [0, 1]})"},
    PropertyRule{"image_save image_build_save", "conn_config", ValueForm::JsonDocument, false, CONN_CONFIG},
    PropertyRule{"image_build_start", "name", ValueForm::Plain, false,
                 R"({"minLength": 2, "maxLength": 128, "pattern": "^[a-z][a-z0-9._-]{1,127}$"})"},
    PropertyRule{"image_build_start", "tag", ValueForm::Plain, false,
                 R"({"minLength": 1, "maxLength": 128, "pattern": "^[A-Za-z0-9._-]+$"})"},
    PropertyRule{"resource_course_create resource_course_update", "env", ValueForm::Plain, false,
                 R"({"items": {"type": "string", "pattern": "^[^=,]*[^=,\\s][^=,]*=[^,]*$", "description": "KEY=VALUE"}})"},
    PropertyRule{"image_save", "min_flavor", ValueForm::Plain, false,
                 R"({"pattern": "^[0-9]+(\\.[0-9]+)?CPU_[0-9]+M$"})"},
    PropertyRule{"region_resource_create region_resource_status region_resource_conn region_resource_destroy "
                 "region_resource_stop region_resource_network",
                 "content_json", ValueForm::JsonDocument, false,
                 R"({"anyOf": [{"type": "object", "description": "请求 content 文档（JSON 对象）"}, {"type": "string", "description": "同一对象的 JSON 文本，或 @文件路径"}]})"},
    PropertyRule{"playground_detect_save", "result", ValueForm::JsonDocument, false,
                 R"({"anyOf": [{"type": "object", "description": "检测结果对象"}, {"type": "string", "description": "同一对象的 JSON 文本"}]})"},
    PropertyRule{"element_create_or_update_video", "main_points", ValueForm::JsonDocument, false,
                 R"({"anyOf": [{"type": "array", "items": {"type": "object"}, "description": "知识点对象的数组"}, {"type": "string", "description": "同一数组的 JSON 文本，或 @文件路径"}]})"},
    PropertyRule{"playground_deduction_config playground_deduction_cert", "type", ValueForm::IdText, false,
                 R"({"enum": ["0", "1", "2", 0, 1, 2]})"},
    PropertyRule{"playground_deduction_config playground_deduction_cert", "client", ValueForm::IdText, false,
                 R"({"enum": ["1", "2", "4", 1, 2, 4]})"},
    PropertyRule{"playground_deduction_cert", "pay_type", ValueForm::IdText, false,
                 R"({"enum": ["0", "1", "2", 0, 1, 2]})"},
    PropertyRule{"playground_deduction_cert", "auto_deduction", ValueForm::IdText, false,
                 R"({"enum": ["0", "1", 0, 1]})"},
    PropertyRule{"playground_deduction_cert", "tenant_id", ValueForm::IdText, false, "{}"},
    PropertyRule{"asset_get_office_conversion_task", "task_id", ValueForm::IdText, false, "{}"},
    PropertyRule{"asset_get_markdown_conversion_content", "job_id", ValueForm::IdText, false, "{}"},
    PropertyRule{"playground_detect_wait", "user_id", ValueForm::IdText, false, "{}"},
};

// Rules between properties. For playground_payload, uuid alone passes, as does business_id with
// content_resource_ids; uuid together with business_id fails both branches. The region tools take
// exactly one form of content, and learn material exactly one of url and file. element_update
// needs a name or content, and its conditions tie the shape of content to the type. Each "if" also
// requires "type": without that, a call that leaves the type out would satisfy the condition and
// be held to both shapes.
constexpr std::array kToolRules = {
    ToolRule{"playground_payload",
             R"({"oneOf": [{"required": ["uuid"], "not": {"required": ["business_id"]}}, )"
             R"({"required": ["business_id", "content_resource_ids"], "not": {"required": ["uuid"]}}]})"},
    ToolRule{"region_resource_create region_resource_status region_resource_conn region_resource_destroy "
             "region_resource_stop region_resource_network",
             R"({"oneOf": [{"required": ["content_json"]}, {"required": ["content_base64"]}]})"},
    ToolRule{"element_create_or_update_learn_material", R"({"oneOf": [{"required": ["url"]}, {"required": ["file"]}]})"},
    ToolRule{"element_update",
             R"({"anyOf": [{"required": ["name"]}, {"required": ["content"]}], "allOf": [)"
             R"({"if": {"properties": {"type": {"const": "training"}}, "required": ["type"]}, "then": {"properties": {"content": {"anyOf": [)" TRAINING_CONTENT
             R"(, {"type": "string"}]}}}}, )"
             R"({"if": {"properties": {"type": {"const": "test_paper"}}, "required": ["type"]}, "then": {"properties": {"content": {"anyOf": [)" TEST_PAPER_CONTENT
             R"(, {"type": "string"}]}}}}]})"},
};

#undef TRAINING_CONTENT
#undef TEST_PAPER_CONTENT
#undef CONN_CONFIG
#undef ELEMENT_TYPES

}  // namespace

// The spans point into constant arrays with static storage, so they and the text in their rows
// stay valid for the whole run.
std::span<const PropertyRule> propertyRules() { return kPropertyRules; }
std::span<const ToolRule> toolRules() { return kToolRules; }

}  // namespace vantorel::mcp
