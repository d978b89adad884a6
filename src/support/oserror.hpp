#pragma once
// Operating-system error texts in the form Go's os package prints them:
// "open /path: permission denied".
#include <string>
#include <string_view>

namespace vantorel {

/// The errno text in lower case, as Go's syscall.Errno prints it.
std::string errnoText(int err);

/// "<op> <path>: <errno text>".
std::string osErrorText(std::string_view op, std::string_view path, int err);

}  // namespace vantorel
