#pragma once
// Tools as the assistant sees them, generated from the command tree: one per
// leaf command (the credential-handling `auth login` and `auth logout`
// excepted) plus the commands kept outside the tree that a small table
// names, each with an input schema built from the leaf's positional
// arguments, flags, notes and schema rules, and the argument vector a call
// turns into.
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/tree.hpp"
#include "mcp/local_files.hpp"
#include "mcp/schema_rules.hpp"
#include "mcp/tool_facts.hpp"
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
  bool openWorld = false;
};

/// A flag as a property: its name and what the schema rules say of it.
struct Property {
  std::string name;  ///< "content_json"
  const command::FlagSpec* flag = nullptr;
  ValueForm form = ValueForm::Plain;
  bool integerItems = false;
};

struct Tool {
  std::string name;                ///< "resource_course_create"
  std::vector<std::string> path;   ///< {"resource", "course", "create"}: the words before the flags
  const command::CommandSpec* def = nullptr;
  std::vector<Positional> positionals;
  std::vector<Property> properties;  ///< one per flag, in the flag order
  Hints hints;
  Json definition;                 ///< the entry of tools/list
  /// The object property (`document`) holding a course document, which the
  /// command reads on standard input ("--file=-"); empty when none.
  std::string documentProperty;
};

/// A command kept outside the tree (as `help` is) offered as a tool too.
struct ExtraTool {
  std::string name;                  ///< "course_export"
  std::vector<std::string> path;     ///< {"export"}
  const command::CommandSpec* def = nullptr;  ///< flags, argument usage, notes; must outlive the tools
  /// Takes a course document as the object property `document` (schema:
  /// the course document's) in place of the command's "--file".
  bool takesDocument = false;
};

/// Every leaf of `root` as a tool, in the tree's order, then `extras`.
/// `root` must outlive the tools (they point into it).
std::vector<Tool> buildTools(const command::CommandSpec& root, std::span<const ExtraTool> extras = {});

/// The positional arguments of an argument usage such as "<a_id> <b_id>".
std::vector<Positional> parsePositionals(const std::string& argsUsage);

/// The annotations of `tool`, from the facts table. A tool the table does
/// not know is assumed to change and destroy and to reach anywhere.
Hints hintsFor(std::string_view tool);

/// The property name of a flag or argument: dashes become underscores.
std::string propertyName(const std::string& name);

/// The command line (after the program name) for a call with `arguments`,
/// checked against the tool's schema; local paths are admitted by `files`
/// and replaced by their resolved form. The error text says what is wrong
/// in terms of the schema so that the caller can correct the arguments.
Result<std::vector<std::string>> buildArgv(const Tool& tool, const Json& arguments, const LocalFiles& files);

/// What the command reads on standard input: the call's course document
/// (JSON) with every local media path admitted by `files` and replaced by
/// its resolved form; empty for tools that take no document.
Result<std::string> documentInput(const Tool& tool, const Json& arguments, const LocalFiles& files);

/// Whether a call with `arguments` would read a local file (so the client's
/// roots are worth asking for first).
bool namesLocalFile(const Tool& tool, const Json& arguments);

}  // namespace vantorel::mcp
