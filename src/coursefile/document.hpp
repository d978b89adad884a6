#pragma once
// The course document as records: what the file asks for (read from a
// validated JSON value) and, in the same shape, what the platform holds
// (read by platform.hpp). Optional members that are absent are left as the
// platform has them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/resource.hpp"
#include "support/error.hpp"

namespace vantorel::coursefile {

/// Where a learn-material or video element's content came from, kept in the
/// content itself (member "vantorel_source") so that the next run, on any
/// machine, knows whether the local file changed.
inline constexpr const char* kSourceMember = "vantorel_source";

struct Condition {
  std::optional<int64_t> id;
  std::string name;
  int64_t type = 0;
  int64_t layer = 0;
  double score = 0;
  std::string description;
  nlohmann::json script;   ///< null when absent
  nlohmann::json content;  ///< null when absent
  std::string path;
  int64_t listorder = 0;  ///< platform only
};

struct Task {
  std::optional<int64_t> id;
  std::string name;
  int64_t layer = 0;
  std::string description;  ///< empty: left as it is
  std::string analysis;     ///< empty: left as it is
  std::vector<Condition> conditions;
  std::string path;
  int64_t listorder = 0;  ///< platform only
};

struct Element {
  std::optional<int64_t> id;
  std::string type;
  std::string name;
  std::optional<nlohmann::json> content;  ///< absent: left as it is
  std::string file;                       ///< learn_material, video (document-relative)
  std::string fileURL;                    ///< learn_material
  std::string cover;                      ///< video (document-relative)
  std::optional<nlohmann::json> mainPoints;  ///< video
  std::vector<std::string> resources;     ///< training: selector labels
  std::vector<Task> tasks;
  std::string path;
  // Platform only:
  std::string contentText;                ///< as stored
  nlohmann::json source;                  ///< the content's kSourceMember, or null
  api::ResourceSelector selector;
  std::string mainPointsText;
};

struct Scenario {
  std::optional<int64_t> id;
  std::string name;
  std::optional<std::string> description;
  std::optional<int64_t> duration;
  std::vector<Element> elements;
  std::string path;
};

struct Chapter {
  std::optional<int64_t> id;
  std::string name;
  std::vector<Scenario> scenarios;
  std::string path;
};

struct Resource {
  std::optional<int64_t> id;
  api::ResourceCreateRequest request;  ///< with the platform's defaults applied
  std::string path;
};

struct Course {
  std::optional<int64_t> id;
  std::string name;
  std::optional<std::string> description;
  std::optional<int64_t> period;
  std::optional<std::string> poster;
  std::optional<std::string> introduce;
  std::vector<Resource> resources;
  std::vector<Chapter> chapters;
  std::string path = "course";
};

/// Reads a document that validateDocument() accepted; the problems are the
/// rules between records: names unique among siblings that match by name,
/// and the media members of learn-material and video elements.
Result<Course> readCourse(const nlohmann::json& document);

/// The document of a course read from the platform, ids included; members
/// holding the platform's defaults are left out, so that what a document
/// leaves out reads back the same.
nlohmann::ordered_json courseDocument(const Course& course);

/// Content as the element endpoints take it: a string as it is, any other
/// value as compact JSON.
std::string contentText(const nlohmann::json& content);

/// Stored content as a document value: JSON other than a string is read
/// as structured data, anything else stays the text.
nlohmann::json contentValue(const std::string& text);

/// The texts of a selector: the label value of every entry, in order.
std::vector<std::string> selectorLabels(const api::ResourceSelector& selector);

}  // namespace vantorel::coursefile
