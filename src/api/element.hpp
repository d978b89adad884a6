#pragma once
// Helpers for the answers of the element endpoints.
#include <cstdint>
#include <string_view>

namespace vantorel::api {

/// The id at `element.id` of an element creation answer; 0 when the answer
/// cannot be decoded or the members are missing.
int64_t extractElementID(std::string_view raw);

}  // namespace vantorel::api
