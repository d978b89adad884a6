/*
 * Offers three commands for the tenant's image registry: create it, show it and fetch its account.
 * Each is a thin leaf that forwards to one platform client call and takes no ids or flags of its
 * own.
 */
#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr LeafNotes kRegistryNotes[] = {
    {"create",
     {"Creates the tenant's image registry project, which image builds push to. Check registry_detail "
      "first: it shows whether the registry exists."}},
    {"detail", {"The tenant's image registry: its address and project; refused when none was created yet."}},
    {"account", {"The registry's robot account (name and secret) for pushing and pulling images."}},
};

}  // namespace

// The leaves sit directly in the group, so the note keys are bare command names and must match the
// first argument of each leaf. The trailing lists, such as {"info"}, give alternative names.
std::vector<CommandSpec> registryGroupCommands() {
  return withNotes(kRegistryNotes, {
      platformLeaf("create", "创建镜像仓库", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.RepositoryCreate(); }),
      platformLeaf("detail", "查看镜像仓库信息", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.RepositoryDetail(); }, {"info"}),
      platformLeaf("account", "获取仓库账号", {}, {},
                   [](const api::Client& c, const Ids&, const Invocation&) { return c.AccountGet(); },
                   {"robot-account"}),
  });
}

}  // namespace vantorel::command
