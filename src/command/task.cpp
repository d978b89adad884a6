#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec taskGroup() {
  return group("task", "任务管理",
               {
                   group("condition", "任务条件管理", {}),
               });
}

}  // namespace vantorel::command
