#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec playgroundDetectWaitCommand() { return group("detect-wait", "", {}); }

}  // namespace vantorel::command
