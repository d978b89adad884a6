#pragma once
// Commands kept out of the tree so that its help, its listing and the
// tools that read it see only the product's commands: "help [command...]",
// "completion bash|zsh|fish" and the completion callback "__complete".
// The documented ones are a table, which completion and the manual page
// read as they read the tree; a new one is one more entry.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/tree.hpp"

namespace vantorel::command {

struct BuiltinCommand {
  /// Name, one-line usage, argument usage and flags, as a tree command
  /// declares them (no action).
  CommandSpec declaration;
  /// What "--help" (and "help <name>") prints.
  std::string help;
  /// The values completion offers for the first argument.
  std::vector<std::string> argumentChoices;
  /// Runs the command; `words` are the arguments after its name.
  std::function<Status(const CommandSpec& root, const char* program, const std::vector<std::string>& words)> run;
};

/// The documented built-in commands, in the order they are listed.
const std::vector<BuiltinCommand>& builtinCommands();

/// The documented built-in command named `name`, or null.
const BuiltinCommand* findBuiltin(std::string_view name);

/// Whether `word` names a built-in command.
bool isBuiltin(std::string_view word);

/// Runs the built-in command `argv[1]` names; nullopt when it names none.
std::optional<Status> runBuiltin(const CommandSpec& root, int argc, const char* const* argv);

}  // namespace vantorel::command
