// The tenant the sandbox was started for.
#include "sandbox/app.hpp"
#include "sandbox/routes/routes.hpp"

namespace vantorel::sandbox::routes {
namespace {

// Builds the record both routes return, so detail and list agree; only `uuid` follows the
// settings.
nlohmann::json tenantRecord(const Settings& settings) {
  return {{"id", 1}, {"uuid", settings.tenant}, {"name", "沙箱租户"}, {"status", 1}, {"owner_id", 1}};
}

}  // namespace

// Neither handler reads the path or query: detail gives the same record whatever `{tenant}` names.
std::vector<Route> tenantRoutes() {
  return {
      {"GET", "/api/tenant/v3/{tenant}/detail", [](Ctx& ctx) -> Out<nlohmann::json> { return tenantRecord(ctx.settings); }},
      {"GET", "/api/tenant/v3/base/list",
       [](Ctx& ctx) -> Out<nlohmann::json> { return listOf({tenantRecord(ctx.settings)}); }},
  };
}

}  // namespace vantorel::sandbox::routes
