#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec regionGroup() {
  return group("region", "Region 资源服务（vr/catalog 动态端点）",
               {
                   group("remote-cmd", "远程命令执行", {}),
                   group("resource", "虚拟资源管理", {}),
                   group("detect", "检测任务条件", {}),
               });
}

}  // namespace vantorel::command
