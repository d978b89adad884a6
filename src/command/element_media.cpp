#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

std::vector<CommandSpec> elementMediaCommands() { return {}; }

}  // namespace vantorel::command
