#pragma once
// Standard base64 (RFC 4648 section 4: "+/" alphabet, "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::base64 {

/// Encodes `bytes` with padding.
std::string encode(std::string_view bytes);

/// Decodes padded standard base64; nullopt on any character outside the
/// alphabet, a length that is not a multiple of four, misplaced padding or
/// non-zero bits left over in the last group.
std::optional<std::string> decode(std::string_view text);

}  // namespace vantorel::base64
