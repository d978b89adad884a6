#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec elementGroup() {
  return group("element", "内容元素管理",
               {});
}

}  // namespace vantorel::command
