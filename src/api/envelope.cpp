/*
 * Decodes a response body in one pass over its members, then hands the body and its data slice on
 * as a RawJson without copying the payload. The envelope's data points into the body, which must
 * therefore outlive it.
 */
#include "api/envelope.hpp"

#include "support/gofmt.hpp"
#include "support/json.hpp"

namespace vantorel::api {

std::optional<Envelope> decodeEnvelope(std::string_view body, std::string_view codeName) {
  std::vector<json::Member> members;
  if (!json::validate(body, members)) return std::nullopt;
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  if (body.compare(start, 4, "null") == 0) return Envelope{};
  if (body[start] != '{') return std::nullopt;
  Envelope envelope;
  for (const auto& member : members) {
    const bool isNull = member.value == "null";
    if (json::sameMemberName(member.name, codeName)) {
      // Skipping keeps any earlier value: a message "a" followed by a null duplicate stays "a".
      if (isNull) continue;
      auto code = gofmt::parseInt64(member.value);
      if (!code) return std::nullopt;
      envelope.code = *code;
    } else if (json::sameMemberName(member.name, "message")) {
      if (isNull) continue;
      if (member.value.empty() || member.value.front() != '"') return std::nullopt;
      auto text = json::unquote(member.value);
      if (!text) return std::nullopt;
      envelope.message = std::move(*text);
    } else if (json::sameMemberName(member.name, "data")) {
      // An explicit null is kept as the text null, which differs from the empty view of an absent
      // member.
      envelope.data = member.value;
    }
  }
  return envelope;
}

RawJson dataInBody(std::string&& body, std::string_view data) {
  // Measured before the move, since moving a short string can relocate its characters and leave
  // the view dangling.
  const std::size_t offset = data.empty() ? 0 : static_cast<std::size_t>(data.data() - body.data());
  const std::size_t length = data.size();
  return RawJson(std::move(body), offset, length);
}

}  // namespace vantorel::api
