#pragma once
// The difference between a course document and the platform, as the list of
// operations that make the platform match it, in the order they run:
// parents before children (uploads and conversions just before the element
// that uses them), then deletions, then reorders. Each operation carries
// what a person reviews (kind, path, old → new) and the step that runs it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "coursefile/document.hpp"
#include "support/error.hpp"

namespace vantorel::coursefile {

struct PlanOptions {
  bool prune = false;  ///< delete what the document does not mention
  bool asNew = false;  ///< ignore ids and create a new course
  std::filesystem::path baseDir;  ///< where relative media files are
};

/// What running the operations shares: the client, the ids of records by
/// document path (known ones from the plan, new ones as they are made) and
/// the results of uploads and conversions.
struct ApplyContext {
  const api::Client& client;
  std::map<std::string, int64_t> ids;
  struct Media {
    std::string documentURL;
    std::string sha256;
    std::string coverURL;
    std::string coverSha256;
    std::vector<std::string> images;
    std::string fileType;
  };
  std::map<std::string, Media> media;

  int64_t id(const std::string& path) const;
};

struct Operation {
  std::string op;    ///< create, update, delete, reorder, upload, convert
  std::string kind;  ///< course, resource, chapter, scenario, element, task, condition, file
  std::string path;  ///< the record's path in the document ("course" for the course)
  std::string parent;  ///< the parent's path (creations, deletions, reorders)
  std::string name;
  int64_t id = 0;    ///< the platform id, when the record exists
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();  ///< changes, order, file
  /// Runs the operation; returns the id of the record made or touched.
  std::function<Result<int64_t>(ApplyContext&)> run;

  nlohmann::ordered_json toJson() const;
};

struct Unmentioned {
  std::string kind;
  int64_t id = 0;
  std::string name;
  std::string parent;

  nlohmann::ordered_json toJson() const;
};

struct Plan {
  std::shared_ptr<const Course> desired;
  std::optional<int64_t> courseID;  ///< none: the course is to be created
  std::vector<Operation> operations;
  std::vector<Unmentioned> unmentioned;
  std::map<std::string, int64_t> knownIDs;  ///< matched records by path

  nlohmann::ordered_json toJson() const;
};

/// Builds the plan against `platform` (none: a new course). Local media
/// files are hashed here; nothing is sent.
Result<Plan> diffCourse(std::shared_ptr<const Course> desired, const std::optional<Course>& platform,
                        const PlanOptions& options);

/// Finds the course the document names (id, else exact name among the
/// tenant's courses, unless `asNew`), reads it and builds the plan.
Result<Plan> makePlan(const api::Client& client, std::shared_ptr<const Course> desired, const PlanOptions& options);

}  // namespace vantorel::coursefile
