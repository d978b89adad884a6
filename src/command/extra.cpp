/*
 * Serves the commands kept beside the tree from one list that is built on first use and then kept,
 * so the pointers findExtraCommand returns stay valid while the program runs.
 */
#include "command/extra.hpp"

#include "coursefile/commands.hpp"

namespace vantorel::command {

const std::vector<CommandSpec>& extraCommands() {
  static const std::vector<CommandSpec> commands = coursefile::commands();
  return commands;
}

const CommandSpec* findExtraCommand(std::string_view word) {
  for (const CommandSpec& command : extraCommands()) {
    if (command.name == word) return &command;
  }
  return nullptr;
}

CommandSpec extraRoot(const CommandSpec& root, const CommandSpec& command) {
  CommandSpec out;
  out.name = root.name;
  out.usage = root.usage;
  out.flags = root.flags;
  // Replaces the root's children instead of adding to them, so a parse against this root can reach
  // no other command.
  out.children = {command};
  return out;
}

}  // namespace vantorel::command
