/*
 * Checks that a JSON text is a record and picks single members out of it as raw text. Member
 * lookup first passes through the record check, so both report the same errors for bad input.
 */
#include "service/image_build_decode.hpp"

#include <fmt/format.h>

#include "support/gofmt.hpp"
#include "support/json.hpp"

namespace vantorel::service {

Result<nlohmann::json> decodeRecord(std::string_view raw) {
  auto value = json::parse(raw);
  if (!value) return value;
  if (!value->is_object() && !value->is_null())
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type struct", json::kindName(*value)));
  return value;
}

Result<std::string_view> rawMember(std::string_view raw, std::string_view name) {
  auto record = decodeRecord(raw);
  if (!record) return std::unexpected(record.error());
  if (record->is_null()) return std::string_view{};
  // A second pass over the text, since the parsed value no longer has the members' original
  // spelling.
  auto members = json::objectMembers(raw);
  if (!members) return std::unexpected(members.error());
  std::string_view found;
  // No early exit, so a repeated member overwrites the earlier one.
  for (const auto& member : *members)
    if (json::sameMemberName(member.name, name)) found = member.value;
  return found;
}

bool isEmptyJSONValue(std::string_view raw) {
  raw = gofmt::trimSpace(raw);
  // The comparison is textual: "{ }" with a space inside does not count as empty.
  return raw.empty() || raw == "null" || raw == "\"\"" || raw == "{}" || raw == "[]";
}

}  // namespace vantorel::service
