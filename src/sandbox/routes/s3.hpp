#pragma once
// Presigned object-store URLs for any endpoint family: uploads the client
// PUTs to, downloads it GETs, both on the host and port of the request.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sandbox/router.hpp"

namespace vantorel::sandbox::routes {

/// A new object's upload grant, the shape the client reads:
/// {"get_url", "headers": {"Content-Type": [type]}, "key", "url"}.
nlohmann::json presignedUpload(const Ctx& ctx, std::string_view businessType, std::string_view fileName);
/// A signed download URL for a stored object's key.
std::string presignedDownload(const Ctx& ctx, std::string_view key);
/// The unsigned address of a key (what records and content refer to).
std::string objectAddress(const Ctx& ctx, std::string_view key);

}  // namespace vantorel::sandbox::routes
