#pragma once
// The manual page vantorel-mcp(1), generated from the server's flag table.
#include <string>
#include <string_view>

namespace vantorel::mcp {

/// The whole page in roff, dated `date` ("YYYY-MM-DD").
std::string manualPage(std::string_view date);

}  // namespace vantorel::mcp
