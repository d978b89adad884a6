#pragma once
// multipart/form-data bodies of text fields, as region services receive them.
#include <optional>
#include <string_view>

#include "sandbox/http_types.hpp"

namespace vantorel::sandbox {

/// The boundary of a "multipart/form-data; boundary=..." content type, or
/// nullopt for another type or a missing boundary.
std::optional<std::string> multipartBoundary(std::string_view contentType);

/// The fields of a multipart body by name (a repeated name keeps its first
/// value; file parts count as fields). nullopt when the body does not follow
/// the format: no opening boundary, a part without its header end or
/// without a form-data name, or no closing boundary.
std::optional<Params> parseMultipart(std::string_view body, std::string_view boundary);

}  // namespace vantorel::sandbox
