#pragma once
// The manual page vantorel-cli(1), generated from the command tree.
#include <string>
#include <string_view>

#include "command/tree.hpp"

namespace vantorel::command {

/// The whole page in roff (man macros), UTF-8, dated `date` ("YYYY-MM-DD").
std::string manualPage(const CommandSpec& root, std::string_view date = {});

}  // namespace vantorel::command
