#pragma once
// The command tree read as a reference: every command with its full path
// and the flags it accepts (its own and those inherited from above). Shell
// completion and the manual page are both generated from this one walk.
#include <string>
#include <vector>

#include "command/tree.hpp"

namespace vantorel::command {

struct CommandEntry {
  std::vector<std::string> path;  ///< names below the root: {"course", "list"}
  const CommandSpec* def = nullptr;
  /// Own flags in declared order, then the flags of the commands above,
  /// nearest first, minus any whose name a nearer command redefines.
  std::vector<const FlagSpec*> flags;
  /// How many of `flags` are the command's own.
  std::size_t ownFlags = 0;
};

/// The entry for the last command of `chain` (root first).
CommandEntry entryOf(const std::vector<const CommandSpec*>& chain);

/// Every command of the tree, the root first, then depth first in the
/// order of the tree.
std::vector<CommandEntry> allEntries(const CommandSpec& root);

/// The placeholder for a flag's value: "string", "int", "int64", "float",
/// "strings", "ints", "file", "text|@file"; empty for a boolean flag.
std::string valueName(const FlagSpec& flag);

/// "--name" followed by the aliases: "--name, -n".
std::string flagNames(const FlagSpec& flag);

}  // namespace vantorel::command
