#include "mcp/extra_tools.hpp"

#include <algorithm>

#include "command/builtin.hpp"

namespace vantorel::mcp {
namespace {

// A built-in command's definition without the flags a tool does not offer:
// export's result comes back as data (no file written, no schema mode).
command::CommandSpec definitionOf(std::string_view name, std::initializer_list<std::string_view> withheld) {
  const command::BuiltinCommand* builtin = command::findBuiltin(name);
  command::CommandSpec definition = builtin != nullptr ? builtin->declaration : command::CommandSpec{};
  std::erase_if(definition.flags, [&](const command::FlagSpec& flag) {
    return std::find(withheld.begin(), withheld.end(), flag.name) != withheld.end();
  });
  return definition;
}

}  // namespace

// Each row: the tool's name, the words that start its command line, the
// command's definition (flags, argument usage, notes) and whether it takes
// a course document (read on standard input in place of "--file").
std::vector<ExtraTool> extraTools() {
  static const command::CommandSpec exportDef = definitionOf("export", {"output", "schema"});
  static const command::CommandSpec planDef = definitionOf("plan", {});
  static const command::CommandSpec applyDef = definitionOf("apply", {});
  return {
      {"course_export", {"export"}, &exportDef, false},
      {"course_plan", {"plan"}, &planDef, true},
      {"course_apply", {"apply"}, &applyDef, true},
  };
}

}  // namespace vantorel::mcp
