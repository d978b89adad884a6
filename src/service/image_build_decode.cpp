#include "service/image_build_decode.hpp"

#include <fmt/format.h>

#include "support/gofmt.hpp"
#include "support/json.hpp"

namespace vantorel::service {
namespace {

std::string_view kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<nlohmann::json> decodeRecord(std::string_view raw) {
  auto value = json::parse(raw);
  if (!value) return value;
  if (!value->is_object() && !value->is_null())
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type struct", kindOf(*value)));
  return value;
}

Result<std::string_view> rawMember(std::string_view raw, std::string_view name) {
  auto record = decodeRecord(raw);
  if (!record) return std::unexpected(record.error());
  if (record->is_null()) return std::string_view{};
  auto members = json::objectMembers(raw);
  if (!members) return std::unexpected(members.error());
  std::string_view found;
  for (const auto& member : *members)
    if (sameFold(member.name, name)) found = member.value;
  return found;
}

bool isEmptyJSONValue(std::string_view raw) {
  raw = gofmt::trimSpace(raw);
  return raw.empty() || raw == "null" || raw == "\"\"" || raw == "{}" || raw == "[]";
}

}  // namespace vantorel::service
