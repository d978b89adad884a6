#include "mcp/extra_tools.hpp"

namespace vantorel::mcp {

// Each row: the tool's name, the words that start its command line and the
// command's definition (flags, argument usage, notes), e.g.
//   {"course_export", {"export"}, &exportCommand()}
std::vector<ExtraTool> extraTools() { return {}; }

}  // namespace vantorel::mcp
