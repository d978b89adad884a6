#pragma once
// The work behind document conversion jobs: PDF pages rendered to PNG
// objects, and markdown bundles (ZIP) parsed to HTML. Both read their input
// from the object store and never trust its size or shape.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace vantorel::sandbox {

class ObjectStore;

struct ConversionLimits {
  int maxPages = 300;
  double dpi = 72;  ///< page images at this resolution
  /// A page whose image would be larger fails the conversion before any
  /// page is rendered: an RGBA image of this bound is 64 MiB.
  double maxPagePixels = 4096.0 * 4096.0;
  double maxPageSide = 8192;  ///< pixels along either edge
  std::size_t maxEntries = 1000;
  std::uint64_t maxEntryBytes = 4 << 20;
  std::uint64_t maxTotalBytes = 32 << 20;
};

/// Renders every page of the document under `sourceKey` into
/// "<outputPrefix>/page-<n>.png"; returns {"images": [keys in page order]}.
/// A PPTX or anything that is not a PDF fails with a reason the user reads.
Result<nlohmann::json> convertDocument(const ObjectStore& objects, const std::string& sourceKey,
                                       const std::string& outputPrefix, const std::function<void(double)>& progress,
                                       const ConversionLimits& limits = {});

/// Parses the markdown files of the ZIP under `sourceKey`:
/// {"files": [{"path", "title", "html"}], "total": N} in archive order.
Result<nlohmann::json> parseMarkdownBundle(const ObjectStore& objects, const std::string& sourceKey,
                                           const ConversionLimits& limits = {});

}  // namespace vantorel::sandbox
