#pragma once
// Pieces of the learn-material and video element commands that tests use.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/s3.hpp"
#include "support/error.hpp"

namespace vantorel::command {

/// The learn-material content: {file_list, file_url, material_content, type}
/// with one image tag per image URL.
nlohmann::json buildFileContent(const std::string& name, const std::string& documentURL,
                                const std::vector<std::string>& images, const std::string& fileType);

/// The presigned answer as these commands read it: `headers` must map every
/// name to an array of strings (or null).
struct PresignedUpload {
  std::string url;
  std::string getURL;
  api::S3Headers headers;
};
Result<PresignedUpload> decodePresignedUpload(std::string_view raw);

/// `--main-points` as compact JSON: an array of objects (or null), members
/// sorted, numbers as doubles.
Result<std::string> reencodeMainPoints(std::string_view text);

/// The first `limit` bytes of `name` (a cut may split a character).
std::string cutBytes(std::string name, std::size_t limit);

}  // namespace vantorel::command
