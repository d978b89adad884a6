#pragma once
// Decoding of the platform and region answers the image-build workflows
// read: records are strict on member types and lenient on presence, and a
// few members are kept as raw JSON text.
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace vantorel::service {

/// Parses `raw` as a record: an object, or null (every member absent).
/// An empty text, another kind of value or invalid JSON fails.
Result<nlohmann::json> decodeRecord(std::string_view raw);

/// The raw text of member `name` of the record `raw` (matched exactly or
/// case-insensitively, the last occurrence winning); empty when absent or
/// when `raw` is null. Fails like decodeRecord.
Result<std::string_view> rawMember(std::string_view raw, std::string_view name);

/// Blank, or exactly null, "", {} or [] after trimming white space.
bool isEmptyJSONValue(std::string_view raw);

}  // namespace vantorel::service
