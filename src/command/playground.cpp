#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec playgroundGroup() {
  return group("playground", "实训环境管理",
               {
                   group("deduction", "扣费管理", {}),
               });
}

}  // namespace vantorel::command
