#pragma once
// multipart/form-data bodies of plain text fields, as region clients send
// them.
#include <optional>
#include <string_view>

#include "sandbox/http_types.hpp"

namespace vantorel::sandbox {

/// The fields of a multipart/form-data body, given the request's
/// Content-Type. A repeated name keeps its first value. nullopt when the
/// content type has no boundary or the body is not well formed.
std::optional<Params> parseMultipart(std::string_view contentType, std::string_view body);

}  // namespace vantorel::sandbox
