#include "command/diagnostics.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "support/progress.hpp"
#include "support/trace.hpp"

namespace vantorel::command {
namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

/// VANTOREL_DEBUG is a comma-separated list of areas; "api" is the only
/// one there is, so "1" and "true" (the usual ways to say "on") mean it too.
bool debugs(std::string_view areas, std::string_view area) {
  while (!areas.empty()) {
    const auto comma = areas.find(',');
    const std::string_view item = areas.substr(0, comma);
    if (item == area || item == "1" || item == "true") return true;
    if (comma == std::string_view::npos) break;
    areas.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void setUpDiagnostics() {
  if (debugs(env("VANTOREL_DEBUG"), "api")) trace::enable();
  const std::string_view noProgress = env("VANTOREL_NO_PROGRESS");
  // Scripts read stderr from a pipe or a file: they never get the line.
  if (::isatty(STDERR_FILENO) == 1 && (noProgress.empty() || noProgress == "0")) progress::showOn(STDERR_FILENO);
}

}  // namespace vantorel::command
