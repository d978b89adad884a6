#pragma once
// Commands kept outside the command tree (as `help` is) that the server
// offers as tools too: one row each, with a row in the facts table.
#include <vector>

#include "mcp/tools.hpp"

namespace vantorel::mcp {

/// The extra tools, in the order tools/list shows them after the tree's.
std::vector<ExtraTool> extraTools();

}  // namespace vantorel::mcp
