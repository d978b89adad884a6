// Presigned uploads and downloads. The paths carry no tenant segment; the
// tenant travels as the `tenant_id` query parameter and must be ours.
#include "sandbox/routes/s3.hpp"

#include <fmt/format.h>

#include <variant>

#include "sandbox/app.hpp"
#include "sandbox/object_store.hpp"
#include "sandbox/routes/routes.hpp"

namespace vantorel::sandbox::routes {

// The key comes first because the rest derives from it: the content type, the plain address and
// the signed PUT. One type value goes both into the headers and into presign, so what the client
// is told to send agrees with what was signed. json::array keeps the header value a list although
// it holds one type.
nlohmann::json presignedUpload(const Ctx& ctx, std::string_view businessType, std::string_view fileName) {
  const std::string key = ctx.objects.newKey(businessType, fileName);
  const std::string origin = requestOrigin(ctx.request());
  const std::string type = ObjectStore::contentTypeOf(key);
  return {{"get_url", ctx.objects.address(origin, key)},
          {"headers", {{"Content-Type", nlohmann::json::array({type})}}},
          {"key", key},
          {"url", ctx.objects.presign("PUT", origin, key, type)}};
}

std::string presignedDownload(const Ctx& ctx, std::string_view key) {
  return ctx.objects.presign("GET", requestOrigin(ctx.request()), key);
}

std::string objectAddress(const Ctx& ctx, std::string_view key) {
  return ctx.objects.address(requestOrigin(ctx.request()), key);
}

namespace {

// Success carries no value, hence monostate. A missing tenant_id passes on requireText's error,
// while a tenant other than the configured one gets 403. Handlers call this before reading their
// other parameters.
Out<std::monostate> ourTenant(const Ctx& ctx) {
  auto tenant = requireText(ctx.query(), "tenant_id");
  if (!tenant) return std::unexpected(tenant.error());
  if (*tenant != ctx.settings.tenant) return refuse(403, fmt::format("无权访问租户 {}", *tenant));
  return std::monostate{};
}

Out<nlohmann::json> putUrl(Ctx& ctx) {
  if (auto ok = ourTenant(ctx); !ok) return std::unexpected(ok.error());
  auto business = requireText(ctx.query(), "business_type");
  if (!business) return std::unexpected(business.error());
  auto name = requireText(ctx.query(), "file_name");
  if (!name) return std::unexpected(name.error());
  auto size = requireInt(ctx.query(), "file_size");
  if (!size) return std::unexpected(size.error());
  // A size of 0 passes; only negative numbers are refused.
  if (*size < 0) return badRequest("file_size 不能为负数");
  return presignedUpload(ctx, *business, *name);
}

Out<nlohmann::json> getUrl(Ctx& ctx) {
  if (auto ok = ourTenant(ctx); !ok) return std::unexpected(ok.error());
  auto business = requireText(ctx.query(), "business_type");
  if (!business) return std::unexpected(business.error());
  auto address = requireText(ctx.query(), "get-url");
  if (!address) return std::unexpected(address.error());
  // The address is reduced to its key, and the key is signed again for the origin of the current
  // request, so the host in the given address is not carried over. An address that yields no key
  // is a bad request; a valid key without a stored object is a 404.
  auto key = ObjectStore::keyOfAddress(*address);
  if (!key) return badRequest(fmt::format("不是本平台对象存储的地址: {}", *address));
  if (!ctx.objects.exists(*key)) return notFound(fmt::format("对象不存在: {}", *key));
  return presignedDownload(ctx, *key);
}

// Upload rules per business type; build-context files are capped and may
// be of any kind, recorded under the type their name tells.
Out<nlohmann::json> config(Ctx& ctx) {
  auto business = requireText(ctx.query(), "business_type");
  if (!business) return std::unexpected(business.error());
  // These defaults hold for business types not named below, which are answered rather than
  // refused. The image_build_files branch lowers the limit from 1024 to 100 and keeps the wildcard
  // type.
  nlohmann::json types = {{"*", ""}};
  int64_t maxMB = 1024;
  if (*business == "upload_course_make_ppt") {
    types = {{"pdf", "application/pdf"}, {"pptx", ObjectStore::contentTypeOf(".pptx")}};
    maxMB = 200;
  } else if (*business == "image_build_files") {
    maxMB = 100;
  }
  return nlohmann::json{{"business_type", *business},
                        {"config", {{"file_max_size", maxMB}, {"file_type", types}, {"is_public", 0}}}};
}

}  // namespace

std::vector<Route> s3Routes() {
  return {
      {"GET", "/api/s3/put-url", putUrl},
      {"GET", "/api/s3/v2/get-url", getUrl},
      {"GET", "/api/s3/config", config},
  };
}

}  // namespace vantorel::sandbox::routes
