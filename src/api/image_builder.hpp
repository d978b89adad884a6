#pragma once
// Rules for the name and tag of an image build, checked before anything is
// sent to the platform.
#include <string_view>

#include "support/error.hpp"

namespace vantorel::api {

/// Trimmed, 2 to 128 bytes, a lower-case letter first, then lower-case
/// letters, digits, "-", "_" and ".".
Status ValidateImageBuildName(std::string_view name);

/// Trimmed, 1 to 128 bytes of letters, digits, "-", "_" and ".".
Status ValidateImageBuildTag(std::string_view tag);

}  // namespace vantorel::api
