#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec resourceGroup() {
  return group("resource", "资源管理",
               {
                   group("course", "课程资源管理", {}),
                   group("element", "元素资源管理", {}),
               });
}

}  // namespace vantorel::command
