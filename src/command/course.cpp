#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec courseGroup() {
  return group("course", "课程管理",
               {});
}

}  // namespace vantorel::command
