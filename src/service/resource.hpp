#pragma once
// Course resources checked against the platform's own catalogues before they
// are written, and the label-based resource selector of training elements.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/resource.hpp"
#include "support/error.hpp"

namespace vantorel::service {

/// One hardware flavor of an image family. CPU and GPU core counts come as
/// decimal texts ("0.5"), memories as integers (MB).
struct ImageFamily {
  std::string Name;
  std::string CPU;
  int64_t Memory = 0;
  std::string GPUCore;
  int64_t GPUMemory = 0;
};

/// What validation needs of a catalogue image.
struct CatalogueImage {
  std::string Name;
  std::vector<std::string> Tags;
  /// The member names of its `conn_config`: the connection types it offers.
  std::vector<std::string> ConnectionKeys;
};

struct ResourceLabelOption {
  std::string Name;        ///< the label value users name
  std::string Identifier;  ///< carried, not used
};

/// Label key (selector group) -> the options offered under it.
using ResourceLabelOptions = std::map<std::string, std::vector<ResourceLabelOption>>;

/// Decoders of the catalogue answers: strict on member types, lenient on
/// presence. The error is the decoder's own text.
Result<std::vector<std::string>> decodeResourceDefinitions(std::string_view data);
Result<std::vector<ImageFamily>> decodeImageFamilies(std::string_view data);
Result<std::vector<CatalogueImage>> decodeImageList(std::string_view data);
Result<ResourceLabelOptions> decodeResourceLabels(std::string_view data);

/// Trimmed decimal float; blank is 0.
Result<double> parseFloatField(std::string_view text);

/// True when some family equals the requested flavor: memories exactly,
/// CPU and GPU cores within 0.000001. Families with unparsable counts never
/// match.
bool containsFlavor(const std::vector<ImageFamily>& families, const api::ResourceFlavorInfo& flavor);

/// Trimmed labels without repeats, first occurrence first; fails with
/// "label 不能为空" when there are none or one is blank.
Result<std::vector<std::string>> normalizeLabels(const std::vector<std::string>& labels);

/// The (label key, option name) of the only option named `label`; fails when
/// there is none or more than one.
Result<std::pair<std::string, std::string>> matchResourceLabel(const ResourceLabelOptions& options,
                                                               const std::string& label);

class ResourceService {
 public:
  /// `client` must outlive the service.
  explicit ResourceService(const api::Client& client) : client_(client) {}

  /// Checks, in this order, the definition, the supported kind, the flavor,
  /// the image, its tag and the connections; the first violation is the
  /// error and nothing after it is fetched.
  Status ValidateCreateRequest(const api::ResourceCreateRequest& request) const;

  /// Validates, then creates; the result is the create answer.
  Result<api::RawJson> CreateCourseResource(int64_t courseID, const api::ResourceCreateRequest& request) const;

  /// Validates, updates, then sets the "环境名称" label to the name; the
  /// result is the answer of the labels edit.
  Result<api::RawJson> UpdateCourseResource(int64_t courseID, int64_t resourceID,
                                            const api::ResourceCreateRequest& request) const;

  /// Selects the course resources carrying `labels` for a training element.
  Result<api::RawJson> CreateTrainingElementResource(int64_t courseID, int64_t elementID,
                                                     const std::vector<std::string>& labels) const;

  /// One {label key: label} entry per distinct label, in first-seen order.
  Result<api::ResourceSelector> buildTrainingElementSelector(int64_t courseID,
                                                             const std::vector<std::string>& labels) const;

 private:
  Result<std::vector<std::string>> resourceDefinitions() const;
  Result<std::vector<ImageFamily>> imageFamilies(bool virtualMachine) const;
  Result<CatalogueImage> findImage(const std::string& name, bool virtualMachine) const;
  Result<ResourceLabelOptions> resourceLabels(int64_t courseID) const;

  const api::Client& client_;
};

}  // namespace vantorel::service
