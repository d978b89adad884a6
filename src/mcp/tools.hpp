#pragma once
// Tools as the assistant sees them, generated from the command tree: one per
// leaf command, with an input schema built from the leaf's positional
// arguments and flags, and the argument vector a call turns into.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/tree.hpp"
#include "support/error.hpp"

namespace vantorel::mcp {

using Json = nlohmann::ordered_json;

/// A positional argument named in the leaf's argument usage ("<course_id>").
struct Positional {
  std::string name;
  bool integer = false;  ///< identifiers are integers; everything else text
};

struct Hints {
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
};

struct Tool {
  std::string name;                ///< "resource_course_create"
  std::vector<std::string> path;   ///< {"resource", "course", "create"}
  const command::CommandSpec* def = nullptr;
  std::vector<Positional> positionals;
  Hints hints;
  Json definition;                 ///< the entry of tools/list
};

/// Every leaf of `root` as a tool, in the tree's order. `root` must outlive
/// the tools (they point into it).
std::vector<Tool> buildTools(const command::CommandSpec& root);

/// The positional arguments of an argument usage such as "<a_id> <b_id>".
std::vector<Positional> parsePositionals(const std::string& argsUsage);

/// What a command does to the platform, judged from its name.
Hints hintsFor(const std::vector<std::string>& path);

/// The property name of a flag or argument: dashes become underscores.
std::string propertyName(const std::string& name);

/// The command line (after the program name) for a call with `arguments`,
/// checked against the tool's schema. The error text says what is wrong in
/// terms of the schema so that the caller can correct the arguments.
Result<std::vector<std::string>> buildArgv(const Tool& tool, const Json& arguments);

}  // namespace vantorel::mcp
