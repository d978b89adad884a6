#pragma once
// The image catalogue and the hardware flavors, shared by the image and
// resource families.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/records.hpp"

namespace vantorel::sandbox::routes {

/// Image types: 0 container, 1 virtual machine.
inline constexpr int64_t kContainerImage = 0;
inline constexpr int64_t kVirtualMachineImage = 1;

/// The families (flavors) offered for an image type; CPU and GPU core counts
/// are decimal texts, memories integers in MB.
std::vector<nlohmann::json> imageFamilies(int64_t imageType);
std::optional<nlohmann::json> findImage(Records& records, std::string_view name);

}  // namespace vantorel::sandbox::routes
