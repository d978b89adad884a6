#pragma once
// The credentials file: $XDG_CONFIG_HOME/vantorel/config.json (else
// $HOME/.config/vantorel/config.json), holding the JWT token and the tenant
// UUID. It is always replaced atomically and kept owner-only.
#include <optional>
#include <string>

#include "support/error.hpp"

namespace vantorel::config {

struct Config {
  std::string JWTToken;    // "jwt_token"
  std::string TenantUUID;  // "tenant_uuid"
};

/// The platform origin used when VANTOREL_BASE_URL is empty.
inline constexpr const char* kDefaultBaseURL = "https://api.vantorel.cn";

/// The stored record; nullopt when the file does not exist.
Result<std::optional<Config>> Load();
/// Writes the record (directory 0700, file 0600) by replacing the file.
Status Save(const Config& config);
/// Deletes the file; a missing file is no error.
Status Remove();
/// Environment, then non-empty file values, then non-empty flag values.
Result<Config> Resolve(const std::string& flagToken, const std::string& flagTenant);

/// VANTOREL_BASE_URL when non-empty, else kDefaultBaseURL.
std::string BaseURL();
/// The file's path, or the error that the directory cannot be determined.
Result<std::string> FilePath();

/// The stored token as `auth status` shows it: first 4 + "****" + last 4
/// characters when longer than 8, "****" when 1 to 8, "" when empty.
std::string MaskToken(const std::string& token);

}  // namespace vantorel::config
