/*
 * Creates and reads the tenant's image repository and fetches its robot account, with the tenant
 * UUID in the path as the sole selector of the three requests.
 */
#include <fmt/format.h>

#include "api/client.hpp"

namespace vantorel::api {

Result<RawJson> Client::RepositoryCreate() const {
  return PostJSON(fmt::format("{}/tenant/{}/harbor/create", baseApi_, tenantUUID_), std::string("{}"));
}

Result<RawJson> Client::RepositoryDetail() const {
  return Get(fmt::format("{}/tenant/{}/harbor/detail", baseApi_, tenantUUID_));
}

Result<RawJson> Client::AccountGet() const {
  return Get(fmt::format("{}/tenant/{}/harbor/robot-account", baseApi_, tenantUUID_));
}

}  // namespace vantorel::api
