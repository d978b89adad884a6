/*
 * Turns a tree of command definitions into MCP tools, and turns a call to such a tool back into a
 * command line. buildTools walks the tree once and gives each tool its argument lists, hints and
 * finished JSON definition. For a call, buildArgv checks the arguments and writes the words, while
 * documentInput supplies the text for standard input when the tool takes a document; both pass
 * local paths through LocalFiles before they reach the command. Tools keep pointers into the
 * command definitions, so those must outlive them and stay where they are.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "coursefile/schema.hpp"
#include "service/image_build_files.hpp"

namespace vantorel::mcp {
namespace {

using command::CommandSpec;
using command::FlagSpec;
using command::FlagType;
using command::FlagValueKind;

// Handing these to a model would put the token in the transcript, the
// child's argument vector and `ps`; the server's commands take their
// credentials from the environment and the credentials file instead.
constexpr std::string_view kWithheld[] = {"auth_login", "auth_logout"};

// The name alone decides whether a positional is an integer: "id" and "course_id" are, but "uuid"
// is not, since it lacks the underscore before "id", and so stays text.
bool isIdentifier(const std::string& name) { return name == "id" || name.ends_with("_id"); }

// `names` is a list separated by single spaces, and whole words are compared, so "course_get" is
// not found in "course_get_all". On the last word `space` is npos, which makes substr take the
// rest of the text.
bool listed(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    const std::size_t space = names.find(' ');
    if (names.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    names.remove_prefix(space + 1);
  }
  return false;
}

// The first matching rule wins, so a second rule for the same tool and property has no effect. The
// result points into the storage behind propertyRules() and is null when the property has no
// special treatment.
const PropertyRule* ruleFor(std::string_view tool, std::string_view property) {
  for (const auto& rule : propertyRules()) {
    if (rule.property == property && listed(rule.tools, tool)) return &rule;
  }
  return nullptr;
}

// A rule without schema text becomes an empty object, which merge then applies as no change. Other
// text must be valid JSON, because parse throws on a malformed rule and nothing here catches it.
Json parsedRule(std::string_view text) {
  return Json::parse(text.empty() ? std::string_view("{}") : text);
}

// The merge is shallow: a key in the patch replaces the whole value under that key. Patching
// {"items": {"type": "string"}} with {"items": {"minLength": 1}} therefore loses the item type, so
// a rule must restate what it wants to keep.
void merge(Json& into, const Json& patch) {
  for (const auto& [key, value] : patch.items()) into[key] = value;
}

// A note names the property: "course_id" notes a positional course_id and a
// --course-id flag alike.
std::string_view noteFor(const CommandSpec& def, std::string_view name) {
  const auto sameProperty = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return (x == '-' ? '_' : x) == (y == '-' ? '_' : y); });
  };
  for (const auto& note : def.notes.arguments) {
    if (sameProperty(note.name, name)) return note.text;
  }
  return {};
}

Json flagType(FlagType type) {
  switch (type) {
    case FlagType::String:
      return "string";
    case FlagType::Int:
    case FlagType::Int64:
      return "integer";
    case FlagType::Float:
      return "number";
    case FlagType::Bool:
      return "boolean";
    case FlagType::IntList:
    case FlagType::StringList:
      return "array";
  }
  return "string";
}

bool zeroText(const std::string& text) { return text.empty() || text == "0" || text == "false"; }

// A default is advertised only where sending it does exactly what leaving
// the property out does. A zero default is not such a case: many commands
// send a member only when its flag appeared, whatever the value, so a
// client that fills in "0" would overwrite a stored value. Stated non-zero
// defaults are what the command uses when the flag is absent.
Json advertisedDefault(const FlagSpec& flag) {
  if (flag.required || zeroText(flag.defaultValue)) return Json();
  // stoll and stod throw when the default's text is not a number or does not fit. The property is
  // then published without a default, and the tool itself is still built.
  try {
    switch (flag.type) {
      case FlagType::String:
        return flag.defaultValue;
      case FlagType::Bool:
        return flag.defaultValue == "true";
      case FlagType::Int:
      case FlagType::Int64:
        return std::stoll(flag.defaultValue);
      case FlagType::Float:
        return std::stod(flag.defaultValue);
      case FlagType::IntList:
      case FlagType::StringList:
        return Json();
    }
  } catch (...) {
  }
  return Json();
}

// A note written for the tool replaces the flag's own usage text. The suffix tells the client in
// advance which values admitted will check as local paths, so the kinds handled here and there
// must stay in step.
std::string describeFlag(const CommandSpec& def, const FlagSpec& flag) {
  std::string text(noteFor(def, flag.name));
  if (text.empty()) text = flag.usage;
  if (flag.valueKind == FlagValueKind::File) {
    text += "（本地文件：必须位于允许的目录中）";
  } else if (flag.valueKind == FlagValueKind::TextOrFile) {
    text += "（以 @ 开头表示读取该本地文件的内容，文件必须位于允许的目录中）";
  }
  return text;
}

// Builds the schema in layers, from the general to the specific: type from the value form, then
// description, choices, minimum size and default, and last the property's rule. What is accepted
// here has to agree with flagWords, which reads the same form when the call arrives.
Json propertySchema(const Tool& tool, const Property& property) {
  const FlagSpec& flag = *property.flag;
  Json schema = Json::object();
  switch (property.form) {
    case ValueForm::Plain:
      schema["type"] = flagType(flag.type);
      if (flag.type == FlagType::IntList) schema["items"] = Json{{"type", "integer"}};
      if (flag.type == FlagType::StringList) schema["items"] = Json{{"type", "string"}};
      break;
    case ValueForm::CommaList:
      schema["type"] = "array";
      schema["items"] = Json{{"type", property.integerItems ? "integer" : "string"}};
      break;
    case ValueForm::JsonDocument:
      break;  // the rule's anyOf, or any JSON value
    case ValueForm::IdText:
      schema["type"] = Json::array({"string", "integer"});
      break;
  }
  schema["description"] = describeFlag(*tool.def, flag);
  if (!flag.choices.empty()) {
    Json values = Json::array();
    for (const auto& choice : flag.choices) {
      if (flag.type == FlagType::Int || flag.type == FlagType::Int64) {
        // A client sends numbers for an integer flag, so its choices must be published as numbers
        // too: "2" becomes 2, or no valid value would match the enum. The choices of such a flag
        // must be numeric text, since stoll throws on anything else.
        values.push_back(std::stoll(choice));
      } else {
        values.push_back(choice);
      }
    }
    schema["enum"] = std::move(values);
  }
  // An IdText property has the type ["string", "integer"], which is not equal to "array", so it
  // gets no minItems. A JsonDocument has no type at this point, hence the lookup with a fallback.
  if (flag.required && schema.value("type", Json()) == "array") schema["minItems"] = 1;
  if (Json def = advertisedDefault(flag); !def.is_null()) schema["default"] = def;
  // Merged last so that a rule can override what was derived from the flag.
  if (const PropertyRule* rule = ruleFor(tool.name, property.name)) merge(schema, parsedRule(rule->schema));
  return schema;
}

std::string positionalDescription(const CommandSpec& def, const Positional& arg) {
  std::string_view note = noteFor(def, arg.name);
  if (!note.empty()) return std::string(note);
  if (arg.integer) return fmt::format("{}（整数 ID）", arg.name);
  return arg.name;
}

// Assembles what the client sees: positionals first, then the document, then flags, followed by
// the tool-wide rules. It reads the tool's positionals, properties, documentProperty and hints, so
// makeTool calls it after they are filled in.
Json definitionOf(const Tool& tool) {
  const CommandSpec& def = *tool.def;
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& arg : tool.positionals) {
    Json schema{{"type", arg.integer ? "integer" : "string"}, {"description", positionalDescription(def, arg)}};
    // Mirrors buildArgv, which refuses a positional that starts with "-". Stating it in the schema
    // lets a client notice before it sends the call.
    if (!arg.integer) schema["pattern"] = "^[^-]";
    properties[arg.name] = std::move(schema);
    required.push_back(arg.name);
  }
  // The document schema's references ("#/$defs/...") resolve against the
  // input schema's root, so its definitions move there.
  Json documentDefs;
  if (!tool.documentProperty.empty()) {
    Json document = coursefile::documentJsonSchema();
    // The definitions must be copied out before the loop below erases them. If the document schema
    // has none, this stays null and no "$defs" is written at the root.
    documentDefs = document["$defs"];
    for (const char* key : {"$schema", "$id", "$defs"}) document.erase(key);
    document["description"] =
        "课程文档（与 export 输出的 data 同形）；元素的 file 与 cover 为本地文件，相对路径按允许的目录解析，必须位于允许的目录中";
    properties[tool.documentProperty] = std::move(document);
    required.push_back(tool.documentProperty);
  }
  for (const auto& property : tool.properties) {
    properties[property.name] = propertySchema(tool, property);
    if (property.flag->required) required.push_back(property.name);
  }
  Json schema = Json::object();
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  if (!documentDefs.is_null()) schema["$defs"] = std::move(documentDefs);
  // Rules for the whole tool go on top of the finished schema. Since merge replaces whole keys, a
  // rule that sets "required" must list every required name, not just the ones it adds.
  for (const auto& rule : toolRules()) {
    if (listed(rule.tools, tool.name)) merge(schema, parsedRule(rule.schema));
  }

  Json annotations = Json::object();
  annotations["readOnlyHint"] = tool.hints.readOnly;
  annotations["destructiveHint"] = tool.hints.destructive;
  annotations["idempotentHint"] = tool.hints.idempotent;
  annotations["openWorldHint"] = tool.hints.openWorld;

  std::string description = def.usage;
  if (!def.notes.summary.empty()) description += "\n\n" + std::string(def.notes.summary);

  Json definition = Json::object();
  definition["name"] = tool.name;
  definition["description"] = std::move(description);
  definition["inputSchema"] = std::move(schema);
  definition["annotations"] = std::move(annotations);
  // Long calls may run as tasks the client polls instead of holding the request.
  if (runsLong(tool.name)) definition["execution"] = Json{{"taskSupport", "optional"}};
  return definition;
}

// The document arrives on standard input in place of this flag.
constexpr std::string_view kDocumentFlag = "file";

// Stores the address of `def` and of its flags, so a temporary CommandSpec must not be passed in.
// `path` keeps the command's own spelling for the argument vector, while `name` is what clients
// use.
Tool makeTool(std::string name, std::vector<std::string> path, const CommandSpec& def, bool takesDocument = false) {
  Tool tool;
  tool.name = std::move(name);
  tool.path = std::move(path);
  tool.def = &def;
  tool.positionals = parsePositionals(def.argsUsage);
  if (takesDocument) tool.documentProperty = "document";
  for (const auto& flag : def.flags) {
    // With a document, its text comes through standard input and buildArgv adds this flag itself.
    // Offering it as a property as well would let a client set it a second time.
    if (takesDocument && flag.name == kDocumentFlag) continue;
    Property property{propertyName(flag.name), &flag};
    // The rule is looked up by tool and property name, so both must be set by now. Without a rule
    // the property keeps its default form.
    if (const PropertyRule* rule = ruleFor(tool.name, property.name)) {
      property.form = rule->form;
      property.integerItems = rule->integerItems;
    }
    tool.properties.push_back(std::move(property));
  }
  tool.hints = hintsFor(tool.name);
  tool.definition = definitionOf(tool);
  return tool;
}

// Walks the tree depth first, with `path` holding the words from the root to the current node. A
// node becomes a tool only if it has an action and no children; one with children is just a group,
// even if it has an action of its own.
void collect(const CommandSpec& node, std::vector<std::string>& path, std::vector<Tool>& out) {
  for (const auto& child : node.children) {
    path.push_back(child.name);
    if (child.action && child.children.empty()) {
      std::string name;
      // The words s3 and get-put-url, for instance, give "s3_get_put_url". This is the spelling
      // that kWithheld, the rules and the facts table are compared with.
      for (const auto& part : path) name += (name.empty() ? "" : "_") + propertyName(part);
      if (std::find(std::begin(kWithheld), std::end(kWithheld), name) == std::end(kWithheld)) {
        out.push_back(makeTool(std::move(name), path, child));
      }
    } else {
      collect(child, path, out);
    }
    // Undoes the push above so that the next sibling starts from its parent's path. makeTool has
    // received its own copy by then.
    path.pop_back();
  }
}

std::string typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return "number";
    default:
      return "integer";
  }
}

// JSON numbers that hold an integer (1 and 1.0 alike), within int64.
bool integral(const Json& value, int64_t& out) {
  // The parser stores large positive numbers as unsigned, and converting one above the int64
  // maximum would turn it into a different, negative value. 9223372036854775807 passes and
  // 9223372036854775808 is refused.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = value.get<int64_t>();
    return true;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Above 2^53, which is 9007199254740992, a double can no longer hold every integer, so the
    // number received might not be the one that was written. 1.0 passes as 1; 1.5 and 1e300 are
    // refused. The limit also keeps the cast below within range.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.007199254740992e15) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

// A NUL would end the argument where the command reads it: the value that
// arrives would not be the value sent.
Status carriable(const std::string& property, const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return fail(fmt::format("argument \"{}\" contains a NUL character, which a command line cannot carry", property));
  }
  return {};
}

enum class Scalar { Text, Integer, TextOrInteger };

// Turns one JSON value into the text of one argument. With TextOrInteger, 42 and "42" both give
// "42", while 1.5 or true is refused. A plain Text argument does not accept numbers.
Result<std::string> scalarText(const std::string& property, const Json& value, Scalar kind) {
  if (kind == Scalar::Integer || (kind == Scalar::TextOrInteger && !value.is_string())) {
    int64_t n = 0;
    if (!integral(value, n)) {
      // A value of integer type can fail integral only by exceeding int64, so the message speaks
      // of range rather than of the wrong type.
      if (value.is_number_integer()) return fail(fmt::format("argument \"{}\" is out of range", property));
      return fail(fmt::format("argument \"{}\" must be {}, got {}", property,
                              kind == Scalar::Integer ? "an integer" : "a string or an integer", typeName(value)));
    }
    return std::to_string(n);
  }
  if (!value.is_string()) return fail(fmt::format("argument \"{}\" must be a string, got {}", property, typeName(value)));
  const std::string& text = value.get_ref<const std::string&>();
  if (auto ok = carriable(property, text); !ok) return std::unexpected(ok.error());
  return text;
}

// "@path" values and file flags: the path admitted and made absolute.
Result<std::string> admitted(const Property& property, const std::string& text, const LocalFiles& files) {
  switch (property.flag->valueKind) {
    case FlagValueKind::Text:
      return text;
    case FlagValueKind::TextOrFile: {
      if (!text.starts_with('@')) return text;
      // The marker is taken off for the check and put back afterwards, so the command still reads
      // the value as a file reference, now with the admitted path.
      auto path = files.admit(property.name, text.substr(1));
      if (!path) return std::unexpected(path.error());
      return "@" + *path;
    }
    case FlagValueKind::File:
      break;
  }
  if (property.flag->type == FlagType::StringList) {
    // Build-context entries: "<source>" or "<source>:<target>"; the target
    // is kept as the command would have derived it.
    auto entry = service::parseImageBuildFileInput(text);
    if (!entry) return fail(fmt::format("argument \"{}\": {}", property.name, entry.error().text));
    auto path = files.admit(property.name, entry->source);
    if (!path) return std::unexpected(path.error());
    return *path + ":" + entry->target;
  }
  return files.admit(property.name, text);
}

// A flag that splits its items at commas has them cut here first, so that each piece passes
// through admitted on its own. "a,b" gives "a" and "b", and "a," gives "a" and an empty piece.
// After the last comma the length is huge, and substr clips it to the end of the text.
std::vector<std::string> commaPieces(const FlagSpec& flag, const std::string& text) {
  if (!flag.splitCommas) return {text};
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

Result<std::vector<std::string>> flagWords(const Property& property, const Json& value, const LocalFiles& files) {
  const FlagSpec& flag = *property.flag;
  const std::string& name = property.name;
  // Flag and value form a single word, so a value such as "-5" cannot be mistaken for another
  // flag. The flag's own spelling is used here, with hyphens, and the property name serves only
  // for messages.
  const std::string prefix = "--" + flag.name + "=";
  auto one = [&](Result<std::string> text) -> Result<std::vector<std::string>> {
    if (!text) return std::unexpected(text.error());
    auto path = admitted(property, *text, files);
    if (!path) return std::unexpected(path.error());
    return std::vector<std::string>{prefix + *path};
  };
  switch (property.form) {
    case ValueForm::IdText:
      return one(scalarText(name, value, Scalar::TextOrInteger));
    case ValueForm::CommaList: {
      if (value.is_string()) return one(scalarText(name, value, Scalar::Text));
      if (!value.is_array()) return fail(fmt::format("argument \"{}\" must be an array, got {}", name, typeName(value)));
      std::string joined;
      for (const auto& item : value) {
        auto text = scalarText(name + "[]", item, property.integerItems ? Scalar::Integer : Scalar::Text);
        if (!text) return std::unexpected(text.error());
        // The items are joined with commas into one word, so "a,b" inside an item would arrive as
        // two items.
        if (text->find(',') != std::string::npos) {
          return fail(fmt::format("argument \"{}\": an item must not contain a comma", name));
        }
        joined += (joined.empty() ? "" : ",") + *text;
      }
      return std::vector<std::string>{prefix + joined};
    }
    case ValueForm::JsonDocument:
      if (value.is_string()) return one(scalarText(name, value, Scalar::Text));
      return std::vector<std::string>{prefix + value.dump(-1, ' ', false, Json::error_handler_t::strict)};
    case ValueForm::Plain:
      break;
  }
  switch (flag.type) {
    case FlagType::String:
      return one(scalarText(name, value, Scalar::Text));
    case FlagType::Int:
    case FlagType::Int64:
      return one(scalarText(name, value, Scalar::Integer));
    case FlagType::Float: {
      if (!value.is_number()) return fail(fmt::format("argument \"{}\" must be a number, got {}", name, typeName(value)));
      int64_t n = 0;
      // Whole numbers are written without a fraction or exponent: 3.0 becomes "3". Other values
      // use the shortest text that reads back as the same double, such as "0.5".
      if (integral(value, n)) return std::vector<std::string>{prefix + std::to_string(n)};
      return std::vector<std::string>{prefix + fmt::format("{}", value.get<double>())};
    }
    case FlagType::Bool:
      if (!value.is_boolean()) {
        return fail(fmt::format("argument \"{}\" must be a boolean, got {}", name, typeName(value)));
      }
      return std::vector<std::string>{prefix + (value.get<bool>() ? "true" : "false")};
    case FlagType::IntList:
    case FlagType::StringList: {
      if (!value.is_array()) return fail(fmt::format("argument \"{}\" must be an array, got {}", name, typeName(value)));
      // An optional list may be empty. It then yields no words, the same as leaving the property
      // out.
      if (flag.required && value.empty()) return fail(fmt::format("argument \"{}\" needs at least one item", name));
      std::vector<std::string> out;
      for (const auto& item : value) {
        auto text =
            scalarText(name + "[]", item, flag.type == FlagType::IntList ? Scalar::Integer : Scalar::Text);
        if (!text) return std::unexpected(text.error());
        for (const auto& piece : commaPieces(flag, *text)) {
          auto path = admitted(property, piece, files);
          if (!path) return std::unexpected(path.error());
          out.push_back(prefix + *path);
        }
      }
      return out;
    }
  }
  return std::vector<std::string>{};
}

// The local media paths of a course document: "file" and "cover" of its
// learn-material and video elements, wherever they sit in the tree. `visit`
// sees each with its place ("document.course.chapters[0]...file") and may
// rewrite it.
Status forEachMediaPath(Json& node, const std::string& where,
                        const std::function<Status(const std::string&, std::string&)>& visit, int depth = 0) {
  // Arrays and objects both count as a level. The limit bounds the recursion, whose depth is
  // otherwise set by the client's document.
  if (depth > 64) return fail(fmt::format("argument \"{}\" is nested too deeply", where));
  if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      if (auto ok = forEachMediaPath(node[i], fmt::format("{}[{}]", where, i), visit, depth + 1); !ok) return ok;
    }
    return {};
  }
  if (!node.is_object()) return {};
  const Json& type = node.contains("type") ? node["type"] : Json();
  const bool media = type == "learn_material" || type == "video";
  for (auto& [key, value] : node.items()) {
    const std::string inner = where + "." + key;
    // Only strings directly inside a media element count as paths; a "file" member elsewhere is
    // left alone. Members called "content" are not searched, so nothing below them is taken for a
    // path.
    if (media && (key == "file" || key == "cover") && value.is_string()) {
      std::string path = value.get<std::string>();
      if (path.empty()) continue;
      if (auto ok = visit(inner, path); !ok) return ok;
      // Writes through to the caller's document, which is why both callers pass a copy of the
      // arguments.
      value = path;
    } else if (key != "content") {
      if (auto ok = forEachMediaPath(value, inner, visit, depth + 1); !ok) return ok;
    }
  }
  return {};
}

// A document path: absolute as it stands, relative against the first
// allowed directory that holds it (the document has no folder of its own).
Result<std::string> admitFromAllowed(const LocalFiles& files, const std::string& where, const std::string& path) {
  if (auto ok = carriable(where, path); !ok) return std::unexpected(ok.error());
  // Existence merely selects the candidate; the decision stays with files.admit on every path out
  // of this function. A relative path found in two allowed directories resolves to the one listed
  // first.
  if (path.starts_with('/') || files.allowed().empty()) return files.admit(where, path);
  for (const auto& dir : files.allowed()) {
    std::error_code ec;
    const std::string candidate = dir + "/" + path;
    if (std::filesystem::exists(candidate, ec)) return files.admit(where, candidate);
  }
  return files.admit(where, files.allowed().front() + "/" + path);
}

}  // namespace

std::string propertyName(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Reads the names between angle brackets and ignores the text around them: "<course-id> <title>"
// gives course_id as an integer and title as text. The order is kept, because buildArgv emits
// positionals in this order. An unclosed "<" ends the scan.
std::vector<Positional> parsePositionals(const std::string& argsUsage) {
  std::vector<Positional> out;
  std::size_t at = 0;
  while ((at = argsUsage.find('<', at)) != std::string::npos) {
    std::size_t end = argsUsage.find('>', at);
    if (end == std::string::npos) break;
    std::string name = propertyName(argsUsage.substr(at + 1, end - at - 1));
    out.push_back(Positional{name, isIdentifier(name)});
    at = end + 1;
  }
  return out;
}

Hints hintsFor(std::string_view tool) {
  auto facts = factsFor(tool);
  // A tool without a row in the facts table gets the most cautious answer for all four hints, so
  // forgetting a row cannot make a tool look harmless.
  if (!facts) return Hints{.readOnly = false, .destructive = true, .idempotent = false, .openWorld = true};
  return Hints{.readOnly = facts->effect == Effect::Reads,
               .destructive = facts->effect == Effect::Destroys,
               .idempotent = facts->idempotent,
               .openWorld = facts->openWorld};
}

// Extras come after the tools from the tree and do not pass the kWithheld filter. Their `def` is
// dereferenced, so it must not be null.
std::vector<Tool> buildTools(const CommandSpec& root, std::span<const ExtraTool> extras) {
  std::vector<Tool> tools;
  std::vector<std::string> path;
  collect(root, path, tools);
  for (const auto& extra : extras) tools.push_back(makeTool(extra.name, extra.path, *extra.def, extra.takesDocument));
  return tools;
}

// Tells from the arguments alone whether a call refers to a local file, without admitting or
// opening it. It applies the same tests as the code that later admits the paths: media members of
// the document, file flags, and text that begins with "@".
bool namesLocalFile(const Tool& tool, const Json& arguments) {
  if (!arguments.is_object()) return false;
  if (!tool.documentProperty.empty()) {
    if (auto it = arguments.find(tool.documentProperty); it != arguments.end()) {
      bool any = false;
      Json copy = *it;
      forEachMediaPath(copy, "document", [&](const std::string&, std::string&) {
        any = true;
        return Status{};
      });
      if (any) return true;
    }
  }
  for (const auto& property : tool.properties) {
    auto it = arguments.find(property.name);
    if (it == arguments.end() || it->is_null()) continue;
    switch (property.flag->valueKind) {
      case FlagValueKind::Text:
        break;
      case FlagValueKind::File:
        return true;
      case FlagValueKind::TextOrFile:
        if (it->is_string() && it->get_ref<const std::string&>().starts_with('@')) return true;
        break;
    }
  }
  return false;
}

// Unknown names are refused first, so a misspelled optional argument is reported instead of
// silently dropped. The words then follow in a fixed order: command path, positionals, flags,
// document flag. A null value counts as absent, which is an error only for required arguments.
Result<std::vector<std::string>> buildArgv(const Tool& tool, const Json& arguments, const LocalFiles& files) {
  if (!arguments.is_null() && !arguments.is_object()) return fail("arguments must be an object");
  const Json empty = Json::object();
  const Json& given = arguments.is_null() ? empty : arguments;

  for (const auto& [key, value] : given.items()) {
    const bool known =
        key == tool.documentProperty ||
        std::any_of(tool.positionals.begin(), tool.positionals.end(), [&](const auto& p) { return p.name == key; }) ||
        std::any_of(tool.properties.begin(), tool.properties.end(), [&](const auto& p) { return p.name == key; });
    if (!known) return fail(fmt::format("unknown argument \"{}\"", key));
  }

  std::vector<std::string> argv = tool.path;
  for (const auto& arg : tool.positionals) {
    auto it = given.find(arg.name);
    if (it == given.end() || it->is_null()) return fail(fmt::format("missing required argument \"{}\"", arg.name));
    auto text = scalarText(arg.name, *it, arg.integer ? Scalar::Integer : Scalar::Text);
    if (!text) return std::unexpected(text.error());
    // The command line would read such a word as a flag.
    if (text->starts_with("-")) return fail(fmt::format("argument \"{}\" must not begin with \"-\"", arg.name));
    argv.push_back(*text);
  }
  for (const auto& property : tool.properties) {
    auto it = given.find(property.name);
    if (it == given.end() || it->is_null()) {
      if (property.flag->required) return fail(fmt::format("missing required argument \"{}\"", property.name));
      continue;
    }
    auto words = flagWords(property, *it, files);
    if (!words) return std::unexpected(words.error());
    argv.insert(argv.end(), words->begin(), words->end());
  }
  if (!tool.documentProperty.empty()) {
    auto it = given.find(tool.documentProperty);
    if (it == given.end() || it->is_null()) {
      return fail(fmt::format("missing required argument \"{}\"", tool.documentProperty));
    }
    if (!it->is_object()) {
      return fail(fmt::format("argument \"{}\" must be an object, got {}", tool.documentProperty, typeName(*it)));
    }
    // "-" names standard input as the source; the matching text comes from documentInput, so a
    // caller needs both results for such a tool.
    argv.push_back("--" + std::string(kDocumentFlag) + "=-");
  }
  return argv;
}

// An empty result means there is nothing to send. A missing or non-object document also ends here
// without an error, because buildArgv is the one that reports it.
Result<std::string> documentInput(const Tool& tool, const Json& arguments, const LocalFiles& files) {
  if (tool.documentProperty.empty() || !arguments.is_object()) return std::string();
  auto it = arguments.find(tool.documentProperty);
  if (it == arguments.end() || !it->is_object()) return std::string();
  Json document = *it;
  auto admittedAll = forEachMediaPath(document, tool.documentProperty, [&](const std::string& where, std::string& path) {
    auto real = admitFromAllowed(files, where, path);
    if (!real) return Status(std::unexpected(real.error()));
    path = std::move(*real);
    return Status{};
  });
  if (!admittedAll) return std::unexpected(admittedAll.error());
  std::string text;
  try {
    text = document.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return fail(fmt::format("argument \"{}\" holds text that is not valid UTF-8", tool.documentProperty));
  }
  return text;
}

}  // namespace vantorel::mcp
