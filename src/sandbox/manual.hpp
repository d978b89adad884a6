#pragma once
// The manual page vantorel-sandbox(1), generated from the options main()
// parses with.
#include <string>
#include <string_view>

namespace vantorel::sandbox {

/// The whole page in roff, dated `date` ("YYYY-MM-DD").
std::string manualPage(std::string_view date);

}  // namespace vantorel::sandbox
