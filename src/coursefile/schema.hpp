#pragma once
// A small schema language for the course document: one definition serves
// the validator (every problem with its path in the document) and the JSON
// Schema (2020-12) that editors use to complete and check the file.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel::coursefile {

enum class Type { Object, Array, String, Integer, Number, Boolean, Any };

struct Schema;
using SchemaPtr = std::shared_ptr<const Schema>;

struct Member {
  std::string name;
  SchemaPtr schema;
  bool required = false;
};

/// A condition between members of one object: when `member` holds one of
/// `values` (or, with `matchAbsent`, is absent), the member `target` must
/// satisfy `schema`, be present (`required`) or be absent (`forbidden`).
/// With `negate` the rule applies when `member` holds none of `values`.
struct Rule {
  std::string member;
  std::vector<nlohmann::json> values;
  bool matchAbsent = false;
  bool negate = false;
  std::string target;
  SchemaPtr schema;
  bool required = false;
  bool forbidden = false;
  std::string message;  ///< the problem reported for `required`/`forbidden`
};

struct Schema {
  Type type = Type::Any;
  std::string name;  ///< named schemas go to "$defs" once and are referenced
  std::string description;
  bool nullable = false;
  // Object
  std::vector<Member> members;
  bool open = false;  ///< other members allowed (platform content is lenient)
  std::vector<Rule> rules;
  // Array
  SchemaPtr items;
  std::size_t minItems = 0;
  // String
  std::size_t minLength = 0;
  std::vector<std::string> choices;
  // Integer, Number
  std::optional<double> minimum;
  std::optional<double> maximum;
};

/// Appends every problem of `value` against `schema` as "path: problem".
void validate(const Schema& schema, const nlohmann::json& value, const std::string& path,
              std::vector<std::string>& problems);

/// "a.b" / "a[3]" joins, with "" as the document's course.
std::string memberPath(const std::string& path, const std::string& member);
std::string indexPath(const std::string& path, std::size_t index);

/// The schema of the course record (what the top-level `course` holds).
const Schema& courseSchema();
/// The content schema an element type is checked with; null for types
/// whose content is the platform's business alone.
SchemaPtr contentSchemaFor(const std::string& elementType);

/// Validates a whole document ({"course": ...}); paths start below
/// `course` ("chapters[0].name"), problems of the top level name the key.
std::vector<std::string> validateDocument(const nlohmann::json& document);

/// The JSON Schema (2020-12) of the whole document.
nlohmann::ordered_json documentJsonSchema();

/// Where exported files point editors for the schema.
std::string schemaLocation();

}  // namespace vantorel::coursefile
