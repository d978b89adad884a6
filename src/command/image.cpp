#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec imageGroup() {
  return group("image", "镜像管理",
               {
                   group("build", "镜像构建任务管理", {}),
               });
}

}  // namespace vantorel::command
