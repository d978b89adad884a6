#pragma once
// Signed documents the platform hands out and the region checks: resource
// payloads, detection payloads and deduction certificates. Each is the
// standard base64 of a compact JSON object carrying `expires` (Unix seconds)
// and `signature`; whoever holds one can use it, nobody can forge or extend
// one.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sandbox/router.hpp"
#include "sandbox/signing.hpp"

namespace vantorel::sandbox::routes {

inline constexpr std::string_view kResourcePayload = "resource-payload";
inline constexpr std::string_view kDetectPayload = "detect-payload";
inline constexpr std::string_view kDeductionCert = "deduction-cert";

std::string sealDocument(const Signer& signer, std::string_view purpose, nlohmann::json body, int64_t lifetimeSeconds);

/// The document's members (signature removed), or a 400 refusal naming
/// `field` when it is not a document of this purpose, was altered or expired.
Out<nlohmann::json> openDocument(const Signer& signer, std::string_view purpose, std::string_view text,
                                 std::string_view field);

/// A record of `kind` whose text member `name` equals `value`, or nullopt.
std::optional<nlohmann::json> findByText(Records& records, std::string_view kind, std::string_view name,
                                         std::string_view value);

}  // namespace vantorel::sandbox::routes
