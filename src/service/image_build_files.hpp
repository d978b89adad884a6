#pragma once
// Build-context files of an image build: the "<source>[:<target>]" entries of
// `image build start --files`, checked against the platform's upload rules,
// uploaded to object storage through presigned URLs (four at a time) and
// registered under the build's tag.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "support/error.hpp"

namespace vantorel::service {

/// Business type of build-context uploads and of their upload configuration.
inline constexpr std::string_view kImageBuildFilesBusinessType = "image_build_files";
/// Most entries one build may carry.
inline constexpr std::size_t kMaxImageBuildFiles = 100;
/// Uploads running at the same time.
inline constexpr std::ptrdiff_t kImageBuildUploadSlots = 4;

struct ImageBuildFile {
  std::string sourcePath;  ///< local path as the user wrote it (trimmed); never printed
  std::string name;        ///< last element of the target
  int64_t size = 0;        ///< bytes, taken when the entry was parsed
  std::string type;        ///< MIME type recorded for the file
  std::string path;        ///< the target when it has a "/", else empty
  std::string address;     ///< object key once uploaded
};

/// {name, size, type, path[, address]}: the file as `image build start`
/// prints it.
nlohmann::ordered_json toJson(const ImageBuildFile& file);

/// The `config` member of the upload configuration answer.
struct ImageBuildFilesUploadConfig {
  int64_t fileMaxSizeMB = 0;                    ///< <= 0: no limit
  std::map<std::string, std::string> fileType;  ///< extension / MIME type / "*" -> type to record
  int64_t isPublic = 0;
};

/// Decodes the `data` of the upload configuration answer ({"config": {...}}).
Result<ImageBuildFilesUploadConfig> decodeImageBuildFilesConfig(std::string_view data);

struct ImageBuildFileInput {
  std::string source;
  std::string target;  ///< normalised
};

/// Splits one entry at its last ":" into source and target; without a
/// target the source's last path element is used. The target is normalised.
Result<ImageBuildFileInput> parseImageBuildFileInput(std::string_view entry);

/// A relative file path inside the build context, cleaned lexically; refuses
/// absolute paths, directories and anything that climbs out of the context.
Result<std::string> normalizeImageBuildFileTarget(std::string_view target);

/// Parses every entry and looks at each source on disk (regular files only,
/// no duplicate targets, at most kMaxImageBuildFiles entries).
Result<std::vector<ImageBuildFile>> parseImageBuildFiles(const std::vector<std::string>& entries);

/// Keys trimmed and lower-cased, values trimmed.
std::map<std::string, std::string> normalizeFileTypeMap(const std::map<std::string, std::string>& fileType);

/// The type to record for `file`, or an error when the map does not allow it.
Result<std::string> resolveImageBuildFileType(const std::map<std::string, std::string>& fileType,
                                              const ImageBuildFile& file);

/// Size limit and allowed types; replaces each file's `type` with the one
/// to record. The first offending file decides the error.
Status validateImageBuildFilesAgainstConfig(std::vector<ImageBuildFile>& files,
                                            const ImageBuildFilesUploadConfig& config);

/// MIME type by the name's extension: the system's registrations
/// (/etc/mime.types) first, then a built-in table; text types carry
/// "; charset=utf-8". Unknown: "application/octet-stream".
std::string inferMIMEType(std::string_view name);

/// Parses the lines of a mime.types file into `table` (extension with its
/// dot -> type), overriding what is there.
void loadMimeTypes(std::string_view content, std::map<std::string, std::string>& table);

// ---- work that talks to the platform and the object store -----------------

/// Parses the entries and, when there is at least one file, checks them
/// against the platform's upload configuration. Nothing is written.
Result<std::vector<ImageBuildFile>> prepareImageBuildFiles(const api::Client& client,
                                                           const std::vector<std::string>& entries);

/// Uploads one file through a presigned URL; returns its object key.
Result<std::string> uploadImageBuildFile(const api::Client& client, const ImageBuildFile& file);

/// Uploads one file and returns its object key; replaceable for tests.
using FileUploader = std::function<Result<std::string>(const ImageBuildFile&)>;

/// Runs `upload` for every file, at most kImageBuildUploadSlots at a time,
/// and writes each key into its file's `address`. A failure does not stop
/// the other uploads; the first failure in time is returned.
Status uploadImageBuildFiles(std::vector<ImageBuildFile>& files, const FileUploader& upload);

/// Uploads every file and registers the set under `tagID`. Nothing is
/// registered when an upload fails. No files: nothing is sent.
Result<std::vector<ImageBuildFile>> uploadAndStoreImageBuildFiles(const api::Client& client, int64_t tagID,
                                                                  const std::vector<ImageBuildFile>& files);

}  // namespace vantorel::service
