#pragma once
// application/x-www-form-urlencoded and query strings.
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/http_types.hpp"

namespace vantorel::sandbox {

/// Parses "a=1&b=2"; a repeated key keeps its first value. nullopt when an
/// escape is malformed.
std::optional<Params> parseForm(std::string_view text);

}  // namespace vantorel::sandbox
