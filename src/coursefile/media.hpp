#pragma once
// Elements as the platform stores them: content built from uploaded and
// converted media (with the source recorded in the content, so unchanged
// files are not sent again), and the element writes of apply.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "command/convert.hpp"
#include "coursefile/document.hpp"
#include "coursefile/plan.hpp"
#include "support/error.hpp"

namespace vantorel::coursefile {

struct LocalMedia {
  std::string relative;  ///< as the document names it
  std::string path;      ///< resolved against the document's folder
  std::string name;      ///< last path element
  int64_t size = 0;
  std::string sha256;
};

/// Checks the file and hashes it.
Result<LocalMedia> localMedia(const std::filesystem::path& baseDir, const std::string& relative);

/// A text member of a recorded source ("" when absent).
std::string sourceText(const nlohmann::json& source, const char* key);
/// "slides.pdf (sha256 0123456789ab)", or "" without a source.
std::string sourceSummary(const nlohmann::json& source);

/// Presigned upload of the file; returns the object's `get_url`.
Result<std::string> uploadFile(const api::Client& client, const std::string& businessType, const LocalMedia& file);

/// The document's slide images (conversion progress goes to stderr).
Result<command::ConvertResult> convertDocument(const api::Client& client, const std::string& url);

/// The content apply writes for a media element: the platform's content
/// and, under kSourceMember, the file names and hashes it was made from.
nlohmann::json mediaContent(const ApplyContext& ctx, const Element& e);

struct ElementChanges {
  bool name = false;
  bool content = false;
  bool mainPoints = false;
  bool selector = false;
  bool media = false;
};

Result<int64_t> createElement(ApplyContext& ctx, const Element& e, int64_t scenarioID);
Result<int64_t> updateElement(ApplyContext& ctx, const Element& e, int64_t id, int64_t scenarioID,
                              const ElementChanges& what);

}  // namespace vantorel::coursefile
