/*
 * Two plain reads: the detail of the client's own tenant, and a base list without tenant id.
 */
#include <fmt/format.h>

#include "api/client.hpp"

namespace vantorel::api {

Result<RawJson> Client::TenantDetail() const {
  return Get(fmt::format("{}/tenant/v3/{}/detail", baseApi_, tenantUUID_));
}

Result<RawJson> Client::TenantBaseList() const { return Get(fmt::format("{}/tenant/v3/base/list", baseApi_)); }

}  // namespace vantorel::api
