/*
 * Builds two leaf commands that take no flags or arguments; each passes its call on the API client
 * straight back as the result. The assistant notes sit in a separate table and are joined on by
 * command name.
 */
#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr LeafNotes kTenantNotes[] = {
    {"detail", {"The tenant (organisation) the credentials belong to: its name, uuid and settings."}},
    {"list", {"The spaces (tenants) the user can switch to: a list with each tenant's uuid and name."}},
};

}  // namespace

std::vector<CommandSpec> tenantGroupCommands() {
  // withNotes matches on the path, so renaming a leaf without its table entry leaves it without
  // notes.
  return withNotes(kTenantNotes, {
      platformLeaf("detail", "获取租户详情", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.TenantDetail(); }),
      platformLeaf("list", "获取空间列表", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.TenantBaseList(); }),
  });
}

}  // namespace vantorel::command
