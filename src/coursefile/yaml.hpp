#pragma once
// The document's text form: YAML 1.2 (core schema) read into JSON values,
// and JSON values written back as YAML that reads back the same.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace vantorel::coursefile {

/// Documents larger than this are refused before parsing.
inline constexpr std::size_t kMaxDocumentBytes = 32u << 20;

/// Reads one YAML (or JSON) document. Plain scalars resolve as in YAML 1.2's
/// core schema (null, booleans, integers, floats, else strings); quoted
/// scalars are strings. Refuses several documents, duplicate or non-scalar
/// keys, nesting deeper than 64 and alias expansions beyond a node budget.
Result<nlohmann::json> parseYaml(std::string_view text);

/// Block-style YAML of `value`; strings that would read back as another
/// type are quoted, so parseYaml(emitYaml(v)) == v.
std::string emitYaml(const nlohmann::ordered_json& value);

/// Whether a plain scalar with this text reads as something other than a
/// string (then it must be quoted to stay one).
bool plainScalarIsNotString(std::string_view text);

}  // namespace vantorel::coursefile
