#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec imageBuildStartCommand() { return group("start", "", {}); }
CommandSpec imageBuildSaveCommand() { return group("save", "", {}); }

}  // namespace vantorel::command
