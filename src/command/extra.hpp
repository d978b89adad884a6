#pragma once
// Commands beside the tree, like "help": run, helped, completed and listed
// in the manual page the same way as the tree's own, but not part of it, so
// the tree and the root help stay the product's.
#include <string_view>
#include <vector>

#include "command/tree.hpp"

namespace vantorel::command {

/// Every such command ("export", "plan", "apply").
const std::vector<CommandSpec>& extraCommands();

/// The one named `word`, or null.
const CommandSpec* findExtraCommand(std::string_view word);

/// A root holding the global flags of `root` and `command` alone: what the
/// command is parsed, helped and completed against.
CommandSpec extraRoot(const CommandSpec& root, const CommandSpec& command);

}  // namespace vantorel::command
