#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec scenarioGroup() {
  return group("scenario", "小节管理",
               {});
}

}  // namespace vantorel::command
