// The tenant's image registry: absent until created.
#include <fmt/format.h>

#include <random>

#include "sandbox/app.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/routes.hpp"

namespace vantorel::sandbox::routes {
namespace {

// Draws every digit directly from the random device. Its range is a multiple of 16, so the
// remainder favours no digit.
std::string randomHex(std::size_t length) {
  std::random_device device;
  std::string out;
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (std::size_t i = 0; i < length; ++i) out.push_back(kDigits[device() % 16]);
  return out;
}

// The tenant's registry, if there is one. create() refuses a second, so the first record is the
// one that counts.
std::optional<nlohmann::json> harbor(Records& records) {
  auto all = records.list(kind::kHarbor);
  if (all.empty()) return std::nullopt;
  return all.front();
}

Out<nlohmann::json> create(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  if (harbor(ctx.records)) return badRequest("镜像仓库已存在");
  // Takes at most eight characters of the tenant: "abcdef123456" gives "tenant-abcdef12", and a
  // shorter name is used whole.
  const std::string project = "tenant-" + ctx.settings.tenant.substr(0, 8);
  nlohmann::json record = {{"addr", "harbor.sandbox.local/" + project},
                           {"project", project},
                           {"account", {{"name", "robot$" + project + "+sandbox"}, {"secret", randomHex(32)}}}};
  return ctx.records.insert(kind::kHarbor, 0, std::move(record));
}

// Shows registry and account side by side, without the secret, which account() returns. Both are
// edited as copies, so the stored record keeps its secret. A missing registry is a normal answer
// with two nulls here, but a 404 in account().
Out<nlohmann::json> detail(Ctx& ctx) {
  auto record = harbor(ctx.records);
  if (!record) return nlohmann::json{{"harbor", nullptr}, {"account", nullptr}};
  nlohmann::json account = (*record)["account"];
  account.erase("secret");
  nlohmann::json info = *record;
  info.erase("account");
  return nlohmann::json{{"harbor", std::move(info)}, {"account", std::move(account)}};
}

Out<nlohmann::json> account(Ctx& ctx) {
  auto record = harbor(ctx.records);
  if (!record) return notFound("镜像仓库未开通");
  return (*record)["account"];
}

}  // namespace

std::vector<Route> registryRoutes() {
  const std::string base = "/api/tenant/{tenant}/harbor";
  return {
      {"POST", base + "/create", create},
      {"GET", base + "/detail", detail},
      {"GET", base + "/robot-account", account},
  };
}

}  // namespace vantorel::sandbox::routes
