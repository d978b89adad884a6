/*
 * Builds the help text in one pass over the flag table, filling synopsis and option list together.
 */
#include "mcp/options.hpp"

namespace vantorel::mcp {

std::string usageText() {
  std::string synopsis = "用法: vantorel-mcp";
  std::string list;
  for (const auto& flag : kCommandLineFlags) {
    std::string head(flag.name);
    if (!flag.value.empty()) head += " " + std::string(flag.value);
    synopsis += " [" + head + "]";
    // Pads short heads to align the usage column: "--timeout SECONDS" has 17 characters and gains
    // one; longer heads stay whole.
    if (head.size() < 18) head.resize(18, ' ');
    list += "  " + head + "  " + std::string(flag.usage);
    if (!flag.defaultValue.empty()) list += "（默认：" + std::string(flag.defaultValue) + "）";
    list += "\n";
  }
  return synopsis + "\n\n" + std::string(kDescription) + "\n\n" + list;
}

}  // namespace vantorel::mcp
