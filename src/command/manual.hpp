#pragma once
// The manual page vantorel-cli(1), generated from the command tree.
#include <string>

#include "command/tree.hpp"

namespace vantorel::command {

/// The whole page in roff (man macros), UTF-8.
std::string manualPage(const CommandSpec& root);

}  // namespace vantorel::command
