#pragma once
// The form of the chapter and scenario reorder endpoints.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/http.hpp"

namespace vantorel::api {

/// `parentKey`=parent and one "ids[i]" field per child, i counting from 0.
inline http::Params reorderForm(const std::string& parentKey, int64_t parent, const std::vector<int64_t>& ids) {
  http::Params form{{parentKey, std::to_string(parent)}};
  for (std::size_t i = 0; i < ids.size(); ++i) form[fmt::format("ids[{}]", i)] = std::to_string(ids[i]);
  return form;
}

}  // namespace vantorel::api
