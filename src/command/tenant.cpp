#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

std::vector<CommandSpec> tenantGroupCommands() {
  return {
      platformLeaf("detail", "获取租户详情", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.TenantDetail(); }),
      platformLeaf("list", "获取空间列表", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.TenantBaseList(); }),
  };
}

}  // namespace vantorel::command
