/*
 * Describes the course document once, as a tree of Schema objects put together by small factory
 * functions, and walks that tree for two purposes. validateDocument checks the top level and hands
 * the course to validate, which recurses through members, items and rules and appends its findings
 * to one shared list instead of stopping at the first. documentJsonSchema walks the same tree with
 * a Generator and writes it as JSON Schema, so a change in a factory function reaches both
 * outputs. The finished schemas sit in function-local statics, built on first use and not changed
 * afterwards.
 */
#include "coursefile/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace vantorel::coursefile {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- building blocks -------------------------------------------------------

std::shared_ptr<Schema> make(Type type, std::string description = {}) {
  // The result is still mutable: the caller completes it before it becomes the const SchemaPtr
  // that the tree stores. Fields left alone keep their defaults, so an object is closed and a
  // value may not be null.
  auto s = std::make_shared<Schema>();
  s->type = type;
  s->description = std::move(description);
  return s;
}

// A minLength of 0 accepts an empty text and 1 refuses it. These are the only two values used
// here, which is why validate can word the problem as "must not be empty".
SchemaPtr text(std::string description = {}, std::size_t minLength = 0) {
  auto s = make(Type::String, std::move(description));
  s->minLength = minLength;
  return s;
}

// Both limits are inclusive and optional. With 0 and 1 only those two integers pass; with a
// minimum alone there is no upper limit.
SchemaPtr integer(std::string description = {}, std::optional<double> minimum = std::nullopt,
                  std::optional<double> maximum = std::nullopt) {
  auto s = make(Type::Integer, std::move(description));
  s->minimum = minimum;
  s->maximum = maximum;
  return s;
}

SchemaPtr number(std::string description = {}, std::optional<double> minimum = std::nullopt) {
  auto s = make(Type::Number, std::move(description));
  s->minimum = minimum;
  return s;
}

SchemaPtr anyValue(std::string description = {}) { return make(Type::Any, std::move(description)); }

// The item schema is shared by pointer, not copied. An empty array passes unless minItems is
// given.
SchemaPtr arrayOf(SchemaPtr items, std::string description = {}, std::size_t minItems = 0) {
  auto s = make(Type::Array, std::move(description));
  s->items = std::move(items);
  s->minItems = minItems;
  return s;
}

// Works on a copy, because the schema passed in may also be used where null is refused. The copy
// is shallow: nested schemas stay shared. It also keeps the name, and Generator stores one
// definition per name, so a named schema should not be used both with and without null.
SchemaPtr nullable(SchemaPtr schema) {
  auto s = std::make_shared<Schema>(*schema);
  s->nullable = true;
  return s;
}

// The records list this member without the required flag, so one that is not yet on the platform
// simply leaves it out. When it is given, 0 and negative numbers are refused.
SchemaPtr idSchema() { return integer("the record's id on the platform (export writes it; apply matches by it)", 1); }

// ---- the platform's element content --------------------------------------

// Members of content objects may be null (they decode to zero values) and
// other members pass, as the platform reads them.
SchemaPtr trainingContent() {
  // Built once and then shared, so the rule in elementSchema and contentSchemaFor hand out the
  // very same schema and cannot drift apart.
  static const SchemaPtr schema = [] {
    auto names = make(Type::Object, "titles shown for the task list and the knowledge points");
    names->open = true;
    // The braces fill a Member in the order name, schema, required; without the third value the
    // member is optional.
    names->members = {{"task_list_name", nullable(text())}, {"knowledge_name", nullable(text())}};
    auto knowledge = make(Type::Object, "a knowledge point");
    knowledge->open = true;
    knowledge->members = {{"name", nullable(text())}, {"describe", nullable(text())}, {"order", nullable(text())}};
    auto s = make(Type::Object, "training content");
    s->name = "training_content";
    s->open = true;
    // Matters to callers that validate with this schema directly. The element rule skips a null
    // content before it gets here.
    s->nullable = true;
    s->members = {{"name_config", nullable(names)},
                  {"selector", nullable(arrayOf(anyValue()))},
                  {"resources", nullable(arrayOf(anyValue()))},
                  {"knowledge", nullable(arrayOf(nullable(knowledge)))}};
    return SchemaPtr(s);
  }();
  return schema;
}

SchemaPtr testPaperContent() {
  static const SchemaPtr schema = [] {
    auto q = make(Type::Object, "a question");
    q->name = "question";
    q->open = true;
    // Null is refused for name, score and answer, which are also the required members; the others
    // are nullable. The entries of answer may have any type, but there must be at least one.
    q->members = {
        {"type", nullable(integer("question type; 0 (or absent) is a choice question"))},
        {"title", nullable(text())},
        {"name", text("the question's text", 1), true},
        {"score", text("the score, as a text", 1), true},
        {"options", nullable(arrayOf(nullable(text()), "the choices"))},
        {"answer", arrayOf(anyValue(), "the correct answer(s)", 1), true},
        {"instruction", nullable(text())},
        {"support_markdown", nullable(integer())},
        {"case_sensitive", nullable(integer())},
        {"refrence", nullable(text("reference material"))},
    };
    // Tightens options, which the member list above leaves optional. A question with type 0, a
    // null type or no type must have them: missing or null options give the message below, and an
    // empty list fails the minimum of one item in the rule's schema. With type 1 the rule does not
    // apply.
    Rule choice;
    choice.member = "type";
    choice.values = {0};
    choice.matchAbsent = true;
    choice.target = "options";
    choice.schema = arrayOf(nullable(text()), {}, 1);
    choice.required = true;
    choice.message = "a choice question needs options";
    q->rules = {choice};
    auto s = make(Type::Array, "question paper: the questions in order");
    s->name = "test_paper_content";
    s->nullable = true;
    s->items = q;
    return SchemaPtr(s);
  }();
  return schema;
}

// This list becomes the choices of the element's type, in this order, both in the validator's
// message and in the JSON Schema enum. A type missing here is refused, even if contentSchemaFor
// has a schema for it.
const std::vector<std::string>& elementTypes() {
  static const std::vector<std::string> types = {"training",       "test_paper", "full_slide",
                                                 "learn_material", "video",      "creative"};
  return types;
}

// ---- the document ------------------------------------------------------------

SchemaPtr conditionSchema() {
  // The object is closed, so a misspelt member is reported as unknown. The score has a lower limit
  // only and may be a fraction, unlike type and layer.
  auto s = make(Type::Object, "a condition of a task: an automatic check (type 0) or a question (type 1)");
  s->name = "condition";
  s->members = {
      {"id", idSchema()},
      {"name", text("condition name", 1), true},
      {"type", integer("0 automatic check, 1 question", 0, 1), true},
      {"layer", integer("the level the condition belongs to")},
      {"score", number("points awarded", 0), true},
      {"description", text()},
      {"script", anyValue("the check script (type 0), structured data")},
      {"content", anyValue("the question (type 1), structured data")},
  };
  return s;
}

// The list of conditions may be missing or empty, since arrayOf gets no minimum here.
SchemaPtr taskSchema() {
  auto s = make(Type::Object, "a task of a training element");
  s->name = "task";
  s->members = {
      {"id", idSchema()},
      {"name", text("task name", 1), true},
      {"layer", integer("the level the task belongs to")},
      {"description", text()},
      {"analysis", text("explanation shown with the task")},
      {"conditions", arrayOf(conditionSchema(), "the task's conditions in order")},
  };
  return s;
}

// Forbids `target` on elements of other types. The rule is negated: it applies when type is none
// of `types`, and then a target that is present is a problem. For file, an element of type
// training gets "only learn_material and video elements have it". An element without a type
// matches none of them either, so it gets the message too.
Rule onlyFor(std::vector<std::string> types, std::string target) {
  Rule r;
  r.member = "type";
  for (auto& t : types) r.values.emplace_back(std::move(t));
  r.negate = true;
  r.target = std::move(target);
  r.forbidden = true;
  std::string list;
  for (const auto& v : r.values) list += (list.empty() ? "" : " and ") + v.get<std::string>();
  r.message = "only " + list + " elements have it";
  return r;
}

// Adds a shape to content for one element type. It needs no message, because it neither requires
// nor forbids the member; the problems come from validating against `schema`.
Rule contentRule(const std::string& type, SchemaPtr schema) {
  Rule r;
  r.member = "type";
  r.values = {type};
  r.target = "content";
  r.schema = std::move(schema);
  return r;
}

// Content is declared as any value, so the member list alone accepts every shape. The two content
// rules then check it for training and test_paper; for the other types it passes unchecked.
SchemaPtr elementSchema() {
  auto typeSchema = make(Type::String, "element type");
  typeSchema->choices = elementTypes();
  auto mainPoint = make(Type::Object, "a main point");
  // Open and without declared members, so each main point only has to be an object.
  mainPoint->open = true;
  auto s = make(Type::Object, "a content element of a scenario");
  s->name = "element";
  s->members = {
      {"id", idSchema()},
      {"type", typeSchema, true},
      {"name", text("element name", 1), true},
      {"content", anyValue("the element's content as structured data (its shape depends on the type)")},
      {"file", text("learn_material: a local PPTX or PDF, video: the local video; relative to the document", 1)},
      {"file_url", text("learn_material: the URL of a PPTX or PDF the platform converts", 1)},
      {"cover", text("video: the local cover image, relative to the document", 1)},
      {"main_points", arrayOf(mainPoint, "video: the main points")},
      {"resources", arrayOf(text({}, 1), "training: the resource selector, as the labels of course resources")},
      {"tasks", arrayOf(taskSchema(), "training: the tasks in order")},
  };
  // The rules are independent and are all tried, so one element can collect several problems.
  // Their targets must also be declared as members above, because the object is closed and would
  // report them as unknown.
  s->rules = {contentRule("training", trainingContent()),
              contentRule("test_paper", testPaperContent()),
              onlyFor({"learn_material", "video"}, "file"),
              onlyFor({"learn_material"}, "file_url"),
              onlyFor({"video"}, "cover"),
              onlyFor({"video"}, "main_points"),
              onlyFor({"training"}, "resources"),
              onlyFor({"training"}, "tasks")};
  return s;
}

// Only the name is required. A duration of 0 is valid, and the elements may be missing or empty.
SchemaPtr scenarioSchema() {
  auto s = make(Type::Object, "a scenario (小节) of a chapter");
  s->name = "scenario";
  s->members = {
      {"id", idSchema()},
      {"name", text("scenario name", 1), true},
      {"description", text()},
      {"duration", integer("duration in minutes", 0)},
      {"elements", arrayOf(elementSchema(), "the content elements in order")},
  };
  return s;
}

// A chapter without scenarios is valid, so a course can be outlined before it is filled.
SchemaPtr chapterSchema() {
  auto s = make(Type::Object, "a chapter of the course");
  s->name = "chapter";
  s->members = {
      {"id", idSchema()},
      {"name", text("chapter name", 1), true},
      {"scenarios", arrayOf(scenarioSchema(), "the scenarios in order")},
  };
  return s;
}

// The nested flavor, config and env objects are closed as well. Only the shape and the ranges are
// checked here: whether an image, tag or flavor exists is beyond this schema.
SchemaPtr resourceSchema() {
  auto flavor = make(Type::Object, "the flavor; must be one of the image family's");
  flavor->members = {{"cpu", number("cores", 0), true},
                     {"memory", integer("MB", 0), true},
                     {"gpu_core", number({}, 0)},
                     {"gpu_memory", integer("MB", 0)}};
  auto config = make(Type::Object, "host settings");
  config->members = {{"hostname", text()},
                     {"is_open_hostname", integer("0 or 1", 0, 1)},
                     {"is_allow_public_ip", integer("0 or 1", 0, 1)}};
  auto env = make(Type::Object, "an environment variable");
  env->members = {{"name", text({}, 1), true}, {"value", text()}};
  auto identifier = make(Type::String, "the kind of environment");
  identifier->choices = {"container", "vm"};
  auto s = make(Type::Object, "a lab resource of the course");
  s->name = "resource";
  s->members = {
      {"id", idSchema()},
      {"identifier", identifier, true},
      {"name", text("resource name; also its label \"环境名称\"", 1), true},
      {"description", text("the name when empty")},
      {"image_name", text("image in the image catalogue", 1), true},
      {"image_tag", text("one of the image's tags", 1), true},
      {"connections", arrayOf(text({}, 1), "connection types the image offers", 1), true},
      {"flavor_info", flavor, true},
      {"config", config},
      {"cmd", text("start command")},
      {"env", arrayOf(env, "environment variables")},
      {"use_type", text("\"nothing\" when empty")},
  };
  return s;
}

// Each factory call builds the level below it, so this one call creates the whole tree down to the
// conditions.
std::shared_ptr<Schema> buildCourse() {
  auto s = make(Type::Object, "a training course");
  s->name = "course";
  s->members = {
      {"id", idSchema()},
      {"name", text("course name", 1), true},
      {"description", text("an empty text leaves the platform's alone")},
      {"period", integer("number of periods (课时数)", 0)},
      {"poster", text("cover image URL; an empty text leaves the platform's alone")},
      {"introduce", text("the long introduction (markdown)")},
      {"resources", arrayOf(resourceSchema(), "lab resources of the course")},
      {"chapters", arrayOf(chapterSchema(), "the chapters in order")},
  };
  return s;
}

// ---- validation ----------------------------------------------------------------

std::string_view typeWord(Type type) {
  switch (type) {
    case Type::Object: return "an object";
    case Type::Array: return "an array";
    case Type::String: return "a string";
    case Type::Integer: return "an integer";
    case Type::Number: return "a number";
    case Type::Boolean: return "a boolean";
    case Type::Any: return "a value";
  }
  return "a value";
}

// The integer test looks at how the number is stored, not at its value: 2 passes, while 2.0 is
// held as a float and is refused. Number accepts both.
bool hasType(Type type, const json& value) {
  switch (type) {
    case Type::Object: return value.is_object();
    case Type::Array: return value.is_array();
    case Type::String: return value.is_string();
    case Type::Integer: return value.is_number_integer();
    case Type::Number: return value.is_number();
    case Type::Boolean: return value.is_boolean();
    case Type::Any: return true;
  }
  return false;
}

// By default dump throws on text that is not valid UTF-8. Replacing the bad bytes lets a problem
// message be built for such input too.
std::string shown(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A null member counts as absent, and absence is a hit only with matchAbsent. Negation comes last,
// so a negated rule without matchAbsent applies when the member is missing.
bool ruleApplies(const Rule& rule, const json& object) {
  const auto it = object.find(rule.member);
  bool hit = false;
  if (it == object.end() || it->is_null()) {
    hit = rule.matchAbsent;
  } else {
    hit = std::find(rule.values.begin(), rule.values.end(), *it) != rule.values.end();
  }
  return rule.negate ? !hit : hit;
}

// Reports in a fixed order: declared members as the schema lists them, then unknown members, then
// rules. It calls validate for nested values, which calls back here for objects; the depth follows
// the schema, since values of type Any are not entered.
void validateObject(const Schema& schema, const json& value, const std::string& path,
                    std::vector<std::string>& problems) {
  std::set<std::string> known;
  for (const Member& m : schema.members) {
    known.insert(m.name);
    const auto it = value.find(m.name);
    // Only a missing key counts as missing here. A required member that is null goes on to
    // validate and is reported as having the wrong type, unless its schema takes null.
    if (it == value.end()) {
      if (m.required) problems.push_back(memberPath(path, m.name) + ": is required");
      continue;
    }
    validate(*m.schema, *it, memberPath(path, m.name), problems);
  }
  // Open objects skip this step, so extra members of platform content pass without a message.
  if (!schema.open) {
    for (const auto& [key, member] : value.items()) {
      if (!known.contains(key)) problems.push_back(memberPath(path, key) + ": unknown member");
    }
  }
  for (const Rule& rule : schema.rules) {
    if (!ruleApplies(rule, value)) continue;
    const auto it = value.find(rule.target);
    // Unlike the member loop, rules treat null as absent: it satisfies `forbidden`, fails
    // `required` and is not checked against the rule's schema.
    const bool present = it != value.end() && !it->is_null();
    if (rule.forbidden && present) problems.push_back(memberPath(path, rule.target) + ": " + rule.message);
    if (rule.required && !present) problems.push_back(memberPath(path, rule.target) + ": " + rule.message);
    // The member's own problems are already listed when it is declared
    // with a stricter schema; a rule only adds what its schema adds.
    if (rule.schema && present) validate(*rule.schema, *it, memberPath(path, rule.target), problems);
  }
}

}  // namespace

// With an empty path, which stands for the course itself, there is no leading dot: "" and
// "chapters" give "chapters", then "chapters[0]" and "name" give "chapters[0].name".
std::string memberPath(const std::string& path, const std::string& member) {
  return path.empty() ? member : path + "." + member;
}

std::string indexPath(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// Null is settled first, because it would fail the type test. A wrong type ends the check of this
// value, as the tests further down read it as the type the schema names. Otherwise all tests run
// and their problems add up.
void validate(const Schema& schema, const json& value, const std::string& path, std::vector<std::string>& problems) {
  if (value.is_null() && (schema.nullable || schema.type == Type::Any)) return;
  if (!hasType(schema.type, value)) {
    if (!schema.choices.empty() && !value.is_string()) {
      problems.push_back(path + ": expected a string");
      return;
    }
    problems.push_back(path + ": expected " + std::string(typeWord(schema.type)));
    return;
  }
  switch (schema.type) {
    case Type::Object: validateObject(schema, value, path, problems); break;
    case Type::Array:
      if (value.size() < schema.minItems) {
        problems.push_back(path + (schema.minItems == 1 ? ": must not be empty"
                                                        : fmt::format(": needs at least {} items", schema.minItems)));
      }
      // Runs even when there are too few items, so those present are still checked. Without an
      // item schema the loop ends at once and any content passes.
      for (std::size_t i = 0; i < value.size() && schema.items; ++i) {
        validate(*schema.items, value[i], indexPath(path, i), problems);
      }
      break;
    case Type::String: {
      const auto& s = value.get_ref<const std::string&>();
      if (s.size() < schema.minLength) problems.push_back(path + ": must not be empty");
      if (!schema.choices.empty() && std::find(schema.choices.begin(), schema.choices.end(), s) == schema.choices.end()) {
        std::string list;
        for (const auto& c : schema.choices) list += (list.empty() ? "" : ", ") + c;
        problems.push_back(fmt::format("{}: expected one of {}, got {}", path, list, shown(value)));
      }
      break;
    }
    case Type::Integer:
    case Type::Number: {
      // Integers are compared as double as well. The limits in this schema are 0 and 1, which
      // double holds exactly.
      const double n = value.get<double>();
      if (schema.minimum && n < *schema.minimum) problems.push_back(fmt::format("{}: must be at least {}", path, *schema.minimum));
      if (schema.maximum && n > *schema.maximum) problems.push_back(fmt::format("{}: must be at most {}", path, *schema.maximum));
      break;
    }
    default: break;
  }
}

// The static pointer keeps the tree alive until the program ends, so callers may hold on to the
// reference.
const Schema& courseSchema() {
  static const SchemaPtr schema = buildCourse();
  return *schema;
}

// Must name the same types as the content rules in elementSchema, or content would be checked
// differently here and inside a document.
SchemaPtr contentSchemaFor(const std::string& elementType) {
  if (elementType == "training") return trainingContent();
  if (elementType == "test_paper") return testPaperContent();
  return nullptr;
}

// Returns an empty list for a valid document. A document that is not an object ends the check with
// one problem, since there are no members to look at.
std::vector<std::string> validateDocument(const json& document) {
  std::vector<std::string> problems;
  if (!document.is_object()) {
    problems.push_back("document: expected an object with the member course");
    return problems;
  }
  // Unknown keys do not stop the check; the course is still validated, so one run shows both kinds
  // of problem.
  for (const auto& [key, value] : document.items()) {
    if (key != "course") problems.push_back(key + ": unknown member");
  }
  const auto it = document.find("course");
  if (it == document.end()) {
    problems.push_back("course: is required");
  } else if (!it->is_object()) {
    problems.push_back("course: expected an object");
  } else {
    // The empty path makes problems start at the course's own members. A course that is not an
    // object was caught above, where the message can still name the key.
    validate(courseSchema(), *it, "", problems);
  }
  return problems;
}

// ---- JSON Schema ------------------------------------------------------------------

namespace {

// Turns a Schema tree into JSON Schema. It gathers named schemas while it walks, so one instance
// serves one document and defs must be read after emit.
class Generator {
 public:
  ojson emit(const Schema& s) {
    if (!s.name.empty()) {
      // A name identifies a definition: the first schema met under it is written, and later ones
      // only get a reference. Two different schemas must therefore not share a name.
      if (!defs_.contains(s.name)) {
        defs_[s.name] = ojson();  // reserve: recursion stops here
        defs_[s.name] = body(s);
      }
      ojson ref;
      ref["$ref"] = "#/$defs/" + s.name;
      return ref;
    }
    return body(s);
  }
  // The map is sorted by name, so the definitions come out in the same order on each run, whatever
  // order they were met in.
  ojson defs() const {
    ojson out = ojson::object();
    for (const auto& [name, value] : defs_) out[name] = value;
    return out;
  }

 private:
  static std::string typeName(Type t) {
    switch (t) {
      case Type::Object: return "object";
      case Type::Array: return "array";
      case Type::String: return "string";
      case Type::Integer: return "integer";
      case Type::Number: return "number";
      case Type::Boolean: return "boolean";
      case Type::Any: return "";
    }
    return "";
  }

  // Writes only the limits that are set. A schema of type Any gets no "type" at all, which in JSON
  // Schema accepts every value.
  ojson body(const Schema& s) {
    ojson out = ojson::object();
    if (!s.description.empty()) out["description"] = s.description;
    if (const std::string t = typeName(s.type); !t.empty()) {
      if (s.nullable) {
        out["type"] = ojson::array({t, "null"});
      } else {
        out["type"] = t;
      }
    }
    if (!s.choices.empty()) {
      ojson values = ojson::array();
      for (const auto& c : s.choices) values.push_back(c);
      // An enum without null would refuse it even though "type" allows it, so null has to be
      // listed in both.
      if (s.nullable) values.push_back(nullptr);
      out["enum"] = values;
    }
    if (s.minLength > 0) out["minLength"] = s.minLength;
    // A whole limit is written as an integer, so a minimum of 1 appears as 1 and not as 1.0.
    if (s.minimum) out["minimum"] = *s.minimum == static_cast<int64_t>(*s.minimum) ? ojson(static_cast<int64_t>(*s.minimum)) : ojson(*s.minimum);
    if (s.maximum) out["maximum"] = *s.maximum == static_cast<int64_t>(*s.maximum) ? ojson(static_cast<int64_t>(*s.maximum)) : ojson(*s.maximum);
    if (s.type == Type::Array) {
      if (s.items) out["items"] = emit(*s.items);
      if (s.minItems > 0) out["minItems"] = s.minItems;
    }
    if (s.type == Type::Object) {
      ojson properties = ojson::object();
      ojson required = ojson::array();
      for (const Member& m : s.members) {
        properties[m.name] = emit(*m.schema);
        if (m.required) required.push_back(m.name);
      }
      out["properties"] = properties;
      if (!required.empty()) out["required"] = required;
      // JSON Schema allows extra members by default, so a closed object has to say this
      // explicitly.
      if (!s.open) out["additionalProperties"] = false;
      ojson all = ojson::array();
      for (const Rule& r : s.rules) all.push_back(rule(r));
      if (!all.empty()) out["allOf"] = all;
    }
    return out;
  }

  // Becomes an if with a then, or with an else when the rule is negated. For cover: if type is
  // present and is "video", nothing follows; else cover must not be present.
  ojson rule(const Rule& r) {
    ojson when;
    ojson values = ojson::array();
    for (const auto& v : r.values) values.push_back(ojson::parse(v.dump()));
    when["properties"][r.member]["enum"] = values;
    // "properties" is also satisfied when the member is missing. Requiring it here makes absence a
    // mismatch; for matchAbsent that default is just what is wanted.
    if (!r.matchAbsent) when["required"] = ojson::array({r.member});
    ojson then = ojson::object();
    if (r.schema) then["properties"][r.target] = emit(*r.schema);
    if (r.required) then["required"] = ojson::array({r.target});
    if (r.forbidden) then["not"]["required"] = ojson::array({r.target});
    ojson out;
    out["if"] = when;
    out[r.negate ? "else" : "then"] = then;
    return out;
  }

  std::map<std::string, ojson> defs_;
};

}  // namespace

nlohmann::ordered_json documentJsonSchema() {
  Generator gen;
  ojson out;
  out["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  out["$id"] = schemaLocation();
  out["title"] = "vantorel-cli course document";
  out["description"] =
      "One course: its fields, resources and the tree chapters, scenarios, elements, tasks and conditions, "
      "children in display order. Records match the platform by id, else by name among their siblings.";
  out["type"] = "object";
  // Has to come before the definitions are read below, because emit fills them. The course is a
  // named schema, so only a reference is stored here.
  out["properties"]["course"] = gen.emit(courseSchema());
  out["required"] = ojson::array({"course"});
  out["additionalProperties"] = false;
  out["$defs"] = gen.defs();
  return out;
}

std::string schemaLocation() {
#ifdef VANTOREL_SCHEMA_URL
  return VANTOREL_SCHEMA_URL;
#else
  return "https://vantorel.invalid/schemas/course.schema.json";
#endif
}

}  // namespace vantorel::coursefile
