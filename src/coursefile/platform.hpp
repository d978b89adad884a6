#pragma once
// Reads a whole course from the platform with the list and get operations,
// into the records of document.hpp (ids and platform-only members filled).
#include <cstdint>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "coursefile/document.hpp"
#include "support/error.hpp"

namespace vantorel::coursefile {

/// The course, its resources and its tree, children in display order.
Result<Course> readPlatformCourse(const api::Client& client, int64_t courseID);

/// Ids of the tenant's courses named exactly `name`.
Result<std::vector<int64_t>> coursesNamed(const api::Client& client, const std::string& name);

/// The items of a list answer: an array, or an object's `list` array;
/// null reads as none.
Result<std::vector<nlohmann::json>> listItems(std::string_view data);

}  // namespace vantorel::coursefile
