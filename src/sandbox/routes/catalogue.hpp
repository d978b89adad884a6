#pragma once
// The image catalogue and the hardware flavors, shared by the image and
// resource families.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/records.hpp"
#include "sandbox/router.hpp"

namespace vantorel::sandbox::routes {

/// Image types: 0 container, 1 virtual machine.
inline constexpr int64_t kContainerImage = 0;
inline constexpr int64_t kVirtualMachineImage = 1;

/// A connection configuration given as JSON text: an object mapping each
/// connection type to a form whose `param` is an array (400 otherwise).
Out<nlohmann::json> parseConnConfig(const std::string& text);

/// The families (flavors) offered for an image type; CPU and GPU core counts
/// are decimal texts, memories integers in MB.
std::vector<nlohmann::json> imageFamilies(int64_t imageType);
std::optional<nlohmann::json> findImage(Records& records, std::string_view name);

/// Adds `tag` to the catalogue image `name` (created when missing) and
/// sets its connection configuration, minimum flavor and the members of
/// `extra`; returns the stored image.
nlohmann::json storeImage(Records& records, const std::string& name, const std::string& tag, nlohmann::json config,
                          const std::string& minFlavor, const nlohmann::json& extra);

}  // namespace vantorel::sandbox::routes
