#include "mcp/tools.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace vantorel::mcp {
namespace {

using command::CommandSpec;
using command::FlagSpec;
using command::FlagType;

std::vector<std::string> words(const std::string& name) {
  std::vector<std::string> out;
  std::string word;
  for (char c : name) {
    if (c == '-') {
      out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  out.push_back(word);
  return out;
}

template <std::size_t N>
bool among(const std::string& word, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// A command only reads when its name starts with a reading verb ("get-url",
// "list") or ends with what it reads ("author-list", "lock-status").
constexpr std::array<std::string_view, 12> kReadingFirst = {"list",    "get",     "detail",      "status",
                                                            "labels",  "account", "preview",     "catalog",
                                                            "flavors", "config",  "definitions", "conn"};
constexpr std::array<std::string_view, 5> kReadingLast = {"list", "status", "content", "payload", "submitlog"};
constexpr std::array<std::string_view, 5> kDestroying = {"delete", "destroy", "stop", "remove", "logout"};
// Repeating these leaves the platform as the first call left it.
constexpr std::array<std::string_view, 9> kRepeatable = {"update", "delete", "destroy", "stop",  "lock",
                                                         "unlock", "reorder", "logout", "login"};

bool isIdentifier(const std::string& name) { return name == "id" || name.ends_with("_id"); }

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

// The flag's default as a JSON value of its type; null when it has none
// worth stating (lists, and the empty text).
Json flagDefault(const FlagSpec& flag) {
  switch (flag.type) {
    case FlagType::String:
      return flag.defaultValue.empty() ? Json() : Json(flag.defaultValue);
    case FlagType::Bool:
      return flag.defaultValue == "true";
    case FlagType::Int:
    case FlagType::Int64:
      try {
        return flag.defaultValue.empty() ? Json(0) : Json(std::stoll(flag.defaultValue));
      } catch (...) {
        return Json();
      }
    case FlagType::Float:
      try {
        return flag.defaultValue.empty() ? Json(0.0) : Json(std::stod(flag.defaultValue));
      } catch (...) {
        return Json();
      }
    case FlagType::IntList:
    case FlagType::StringList:
      return Json();
  }
  return Json();
}

Json flagProperty(const FlagSpec& flag) {
  Json property = Json::object();
  property["type"] = flagType(flag.type);
  if (flag.type == FlagType::IntList) property["items"] = Json{{"type", "integer"}};
  if (flag.type == FlagType::StringList) property["items"] = Json{{"type", "string"}};
  property["description"] = flag.usage;
  if (Json def = flagDefault(flag); !def.is_null()) property["default"] = def;
  return property;
}

std::string usageLine(const std::vector<std::string>& path, const CommandSpec& def, const std::string& program) {
  std::string line = program;
  for (const auto& part : path) line += " " + part;
  if (!def.flags.empty()) line += " [flags]";
  if (!def.argsUsage.empty()) line += " " + def.argsUsage;
  return line;
}

Json definitionOf(const Tool& tool, const std::string& program) {
  const CommandSpec& def = *tool.def;
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& arg : tool.positionals) {
    properties[arg.name] = Json{{"type", arg.integer ? "integer" : "string"}, {"description", "<" + arg.name + ">"}};
    required.push_back(arg.name);
  }
  for (const auto& flag : def.flags) {
    const std::string name = propertyName(flag.name);
    properties[name] = flagProperty(flag);
    if (flag.required) required.push_back(name);
  }
  Json schema = Json::object();
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;

  Json annotations = Json::object();
  annotations["readOnlyHint"] = tool.hints.readOnly;
  annotations["destructiveHint"] = tool.hints.destructive;
  annotations["idempotentHint"] = tool.hints.idempotent;

  Json definition = Json::object();
  definition["name"] = tool.name;
  definition["description"] = def.usage + "\n\n用法: " + usageLine(tool.path, def, program);
  definition["inputSchema"] = std::move(schema);
  definition["annotations"] = std::move(annotations);
  return definition;
}

void collect(const CommandSpec& node, std::vector<std::string>& path, std::vector<Tool>& out,
             const std::string& program) {
  for (const auto& child : node.children) {
    path.push_back(child.name);
    if (child.action && child.children.empty()) {
      Tool tool;
      tool.path = path;
      tool.def = &child;
      for (const auto& part : path) tool.name += (tool.name.empty() ? "" : "_") + propertyName(part);
      tool.positionals = parsePositionals(child.argsUsage);
      tool.hints = hintsFor(path);
      tool.definition = definitionOf(tool, program);
      out.push_back(std::move(tool));
    } else {
      collect(child, path, out, program);
    }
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
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = value.get<int64_t>();
    return true;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.007199254740992e15) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

Result<std::string> scalarText(const std::string& property, const Json& value, bool integer) {
  if (integer) {
    int64_t n = 0;
    if (!integral(value, n)) {
      if (value.is_number_integer()) return fail(fmt::format("argument \"{}\" is out of range", property));
      return fail(fmt::format("argument \"{}\" must be an integer, got {}", property, typeName(value)));
    }
    return std::to_string(n);
  }
  if (!value.is_string()) return fail(fmt::format("argument \"{}\" must be a string, got {}", property, typeName(value)));
  return value.get<std::string>();
}

Result<std::vector<std::string>> flagWords(const FlagSpec& flag, const std::string& property, const Json& value) {
  const std::string prefix = "--" + flag.name + "=";
  switch (flag.type) {
    case FlagType::String:
    case FlagType::Int:
    case FlagType::Int64: {
      auto text = scalarText(property, value, flag.type != FlagType::String);
      if (!text) return std::unexpected(text.error());
      return std::vector<std::string>{prefix + *text};
    }
    case FlagType::Float: {
      if (!value.is_number()) {
        return fail(fmt::format("argument \"{}\" must be a number, got {}", property, typeName(value)));
      }
      int64_t n = 0;
      if (integral(value, n)) return std::vector<std::string>{prefix + std::to_string(n)};
      return std::vector<std::string>{prefix + fmt::format("{}", value.get<double>())};
    }
    case FlagType::Bool:
      if (!value.is_boolean()) {
        return fail(fmt::format("argument \"{}\" must be a boolean, got {}", property, typeName(value)));
      }
      return std::vector<std::string>{prefix + (value.get<bool>() ? "true" : "false")};
    case FlagType::IntList:
    case FlagType::StringList: {
      if (!value.is_array()) {
        return fail(fmt::format("argument \"{}\" must be an array, got {}", property, typeName(value)));
      }
      std::vector<std::string> out;
      for (const auto& item : value) {
        auto text = scalarText(property + "[]", item, flag.type == FlagType::IntList);
        if (!text) return std::unexpected(text.error());
        out.push_back(prefix + *text);
      }
      return out;
    }
  }
  return std::vector<std::string>{};
}

}  // namespace

std::string propertyName(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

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

Hints hintsFor(const std::vector<std::string>& path) {
  Hints hints;
  if (path.empty()) return hints;
  const auto parts = words(path.back());
  hints.readOnly = among(parts.front(), kReadingFirst) || among(parts.back(), kReadingLast);
  if (parts.front() == "create" || parts.front() == "init") hints.readOnly = false;
  hints.destructive = !hints.readOnly && among(parts.front(), kDestroying);
  hints.idempotent = hints.readOnly || among(parts.front(), kRepeatable);
  return hints;
}

std::vector<Tool> buildTools(const CommandSpec& root) {
  std::vector<Tool> tools;
  std::vector<std::string> path;
  collect(root, path, tools, root.name);
  return tools;
}

Result<std::vector<std::string>> buildArgv(const Tool& tool, const Json& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) return fail("arguments must be an object");
  const Json empty = Json::object();
  const Json& given = arguments.is_null() ? empty : arguments;

  for (const auto& [key, value] : given.items()) {
    const bool known =
        std::any_of(tool.positionals.begin(), tool.positionals.end(), [&](const auto& p) { return p.name == key; }) ||
        std::any_of(tool.def->flags.begin(), tool.def->flags.end(),
                    [&](const FlagSpec& f) { return propertyName(f.name) == key; });
    if (!known) return fail(fmt::format("unknown argument \"{}\"", key));
  }

  std::vector<std::string> argv = tool.path;
  for (const auto& arg : tool.positionals) {
    auto it = given.find(arg.name);
    if (it == given.end() || it->is_null()) return fail(fmt::format("missing required argument \"{}\"", arg.name));
    auto text = scalarText(arg.name, *it, arg.integer);
    if (!text) return std::unexpected(text.error());
    // The command line would read such a word as a flag.
    if (text->starts_with("-")) return fail(fmt::format("argument \"{}\" must not begin with \"-\"", arg.name));
    argv.push_back(*text);
  }
  for (const auto& flag : tool.def->flags) {
    const std::string property = propertyName(flag.name);
    auto it = given.find(property);
    if (it == given.end() || it->is_null()) {
      if (flag.required) return fail(fmt::format("missing required argument \"{}\"", property));
      continue;
    }
    auto flagArgs = flagWords(flag, property, *it);
    if (!flagArgs) return std::unexpected(flagArgs.error());
    argv.insert(argv.end(), flagArgs->begin(), flagArgs->end());
  }
  return argv;
}

}  // namespace vantorel::mcp
