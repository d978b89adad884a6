#pragma once
// Shell completion driven by the command tree. The shell scripts stay thin:
// they hand the words typed so far to the hidden "__complete" command and
// offer what it prints.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "command/tree.hpp"
#include "support/error.hpp"

namespace vantorel::command {

/// The candidates for the last of `words` (the words after the program
/// name; the last one is being typed and may be empty). One candidate a
/// line, "value<TAB>description" or "value"; then one directive line:
/// ":none" (offer the candidates listed) or ":file" optionally followed by
/// a tab and a prefix (offer file names for the typed word without the
/// prefix, each with the prefix put back).
std::string completions(const CommandSpec& root, const std::vector<std::string>& words);

/// The shells there is a script for.
constexpr std::array<std::string_view, 3> completionShells() { return {"bash", "zsh", "fish"}; }

/// The script that hooks "__complete" into `shell` ("bash", "zsh", "fish").
Result<std::string> completionScript(std::string_view shell);

}  // namespace vantorel::command
