#pragma once
// Commands kept out of the tree so that its help, its listing and the
// tools that read it see only the product's commands: "help [command...]",
// "completion bash|zsh|fish" and the completion callback "__complete".
#include <optional>
#include <string_view>

#include "command/tree.hpp"

namespace vantorel::command {

/// Whether `word` names a built-in command.
bool isBuiltin(std::string_view word);

/// Runs the built-in command `argv[1]` names; nullopt when it names none.
std::optional<Status> runBuiltin(const CommandSpec& root, int argc, const char* const* argv);

}  // namespace vantorel::command
