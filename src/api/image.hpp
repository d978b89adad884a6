#pragma once
// Image catalogue helpers shared by the image commands, the image-build save
// and the resource validation: the default connection configuration and the
// validators guarding what a user may send to the catalogue.
#include <string_view>

#include "support/error.hpp"

namespace vantorel::api {

/// The connection configuration an image gets when none is given: one
/// console terminal running /bin/bash. Compact JSON, members in the order
/// the platform's own form uses (198 bytes).
inline constexpr std::string_view kDefaultConnConfig =
    R"({"console":{"param":[{"name":"终端名称","key":"shell_name","auto_support":false,"type":"string",)"
    R"("placeholder":"输入使用终端的命令, 如 /bin/bash","value":"/bin/bash","is_auto":false}]}})";

/// The minimum flavor an image gets when none is given.
inline constexpr std::string_view kDefaultMinFlavor = "4CPU_4096M";

/// Image types of the catalogue; kAllImageTypes lists every type.
inline constexpr int64_t kContainerImageType = 0;
inline constexpr int64_t kAllImageTypes = 100;

/// "<CPU>CPU_<memory>M" exactly (e.g. "0.25CPU_512M"); not trimmed.
Status ValidateImageMinFlavor(std::string_view minFlavor);

/// A JSON object mapping each connection type to an object whose `param`
/// is an array (or null). The first problem found decides the message.
Status ValidateConnConfig(std::string_view connConfig);

}  // namespace vantorel::api
