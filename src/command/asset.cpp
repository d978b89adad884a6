#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec assetGroup() {
  return group("asset", "资源文件管理",
               {});
}

}  // namespace vantorel::command
