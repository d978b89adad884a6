#pragma once
// Saving a finished build: the newest history of the build's tag becomes an
// image of the tenant's catalogue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace vantorel::service {

struct SavedImageSummary {
  int64_t id = 0;
  std::string uuid;
  std::string name;
  std::optional<std::vector<std::string>> tags;  ///< null when the platform sent none
  std::string alias;
  int64_t type = 0;
  int64_t accessStatus = 0;
  std::vector<std::string> connectionTypes;  ///< omitted from the output when empty
};

struct SaveImageBuildResult {
  int64_t platformBuildID = 0;
  int64_t platformTagID = 0;
  SavedImageSummary image;
};

/// The result as `image build save` prints it.
nlohmann::ordered_json toJson(const SaveImageBuildResult& result);

/// The summary of a saved image as the platform returned it (`raw` is the
/// pushed image record); fails when the record cannot be decoded.
Result<SavedImageSummary> summarizeSavedImage(std::string_view raw);

/// Member names of every value that is a non-empty JSON object, trimmed,
/// without blanks and duplicates, in ascending byte order.
std::vector<std::string> collectConnectionTypes(const std::vector<std::string_view>& values);

}  // namespace vantorel::service
