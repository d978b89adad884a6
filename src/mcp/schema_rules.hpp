#pragma once
// What the command tree cannot say about a tool's arguments, as data: the
// allowed values, the text flags that hold lists or JSON documents, and the
// either-or rules between flags. tools.cpp turns these into the input
// schema and into the argument vector.
#include <span>
#include <string_view>

namespace vantorel::mcp {

enum class ValueForm {
  Plain,         ///< as the flag's type says
  CommaList,     ///< a text flag holding a comma-separated list: an array in the schema, joined here
  JsonDocument,  ///< a text flag holding JSON: the value itself, or its text ("@path" included)
  IdText,        ///< a text flag holding an identifier: integers are accepted too
};

struct PropertyRule {
  std::string_view tools;     ///< the tools it applies to, separated by spaces
  std::string_view property;  ///< "content_json"
  ValueForm form = ValueForm::Plain;
  bool integerItems = false;  ///< CommaList: the items are integers
  /// JSON merged into the property's schema: an enum, a document's shape.
  std::string_view schema;
};

struct ToolRule {
  std::string_view tools;   ///< separated by spaces
  std::string_view schema;  ///< JSON merged into the input schema (oneOf, anyOf, allOf, dependentRequired)
};

std::span<const PropertyRule> propertyRules();
std::span<const ToolRule> toolRules();

}  // namespace vantorel::mcp
