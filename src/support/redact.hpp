#pragma once
// Masks secrets in text that is about to be shown for diagnosis: URLs,
// header sets, request and response bodies, WebSocket frames. One rule
// serves them all, so a secret is hidden wherever it turns up, including a
// presigned address quoted inside a JSON answer.
//
//   text(R"({"token":"abc","url":"https://s3/k?X-Amz-Signature=f00&a=1"})")
//     == R"({"token":"***","url":"https://s3/k?X-Amz-Signature=***&a=1"})"
#include <string>
#include <string_view>

namespace vantorel::redact {

inline constexpr std::string_view kMask = "***";

/// Whether values under this name (header, query parameter, form field or
/// JSON member; ASCII case ignored) are secret: Authorization, Payload,
/// X-Amz-Signature, X-Amz-Credential, Signature, and every name that ends
/// in "token" (X-Amz-Security-Token, connect_token, jwtToken, ...).
bool secretName(std::string_view name);

/// `in` with the value of every secret query parameter (name=value, also
/// percent-encoded or inside a JSON string) and of every JSON member with a
/// secret name replaced by kMask. A JSON member's value becomes the string
/// "***" whatever its type (null stays), so valid JSON stays valid.
std::string text(std::string_view in);

}  // namespace vantorel::redact
