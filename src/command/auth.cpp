#include "command/groups.hpp"
#include "command/root.hpp"
#include "config/config.hpp"
#include "output/output.hpp"

namespace vantorel::command {
namespace {

Status login(Invocation& invocation) {
  config::Config record;
  // A damaged or unreadable file is simply replaced by the new record.
  if (auto stored = config::Load(); stored && *stored) record = **stored;
  if (const auto& token = invocation.string("jwt-token"); !token.empty()) record.JWTToken = token;
  if (const auto& tenant = invocation.string("tenant-uuid"); !tenant.empty()) record.TenantUUID = tenant;
  if (auto saved = config::Save(record); !saved) return saved;
  nlohmann::ordered_json data;
  data["message"] = "认证配置已保存";
  output::OK(data);
  return {};
}

Status status(Invocation&) {
  auto stored = config::Load();
  if (!stored) return std::unexpected(stored.error());
  nlohmann::ordered_json data;
  if (!*stored) {
    data["configured"] = false;
    data["message"] = "未找到配置文件";
  } else {
    data["base_url"] = config::BaseURL();
    data["configured"] = true;
    data["jwt_token"] = config::MaskToken((*stored)->JWTToken);
    data["tenant_uuid"] = (*stored)->TenantUUID;
  }
  output::OK(data);
  return {};
}

Status logout(Invocation&) {
  if (auto removed = config::Remove(); !removed) return removed;
  // A plain line, not an envelope; written straight to the process's stdout.
  return output::writeStdout("认证配置已删除\n");
}

}  // namespace

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr LeafNotes kAuthNotes[] = {
    {"status",
     {"Whether credentials are stored locally: `configured`, `base_url`, `tenant_uuid` and the token masked. "
      "The server's tools also take credentials from its environment, which this does not show."}},
};

}  // namespace

std::vector<CommandSpec> authGroupCommands() {
  return withNotes(kAuthNotes, {
      leaf("login", "保存认证配置到本地文件",
           {stringFlag("jwt-token", "JWT Token"), stringFlag("tenant-uuid", "租户 UUID")}, login),
      leaf("status", "查看当前认证状态", {}, status),
      leaf("logout", "删除本地认证配置", {}, logout),
  });
}

}  // namespace vantorel::command
