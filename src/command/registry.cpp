#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

std::vector<CommandSpec> registryGroupCommands() {
  return {
      platformLeaf("create", "创建镜像仓库", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.RepositoryCreate(); }),
      platformLeaf("detail", "查看镜像仓库信息", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.RepositoryDetail(); }, {"info"}),
      platformLeaf("account", "获取仓库账号", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.AccountGet(); },
                   {"robot-account"}),
  };
}

}  // namespace vantorel::command
