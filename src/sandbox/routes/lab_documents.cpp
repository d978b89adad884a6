/*
 * Seals a JSON object into signed, expiring base64 text, opens such text again, and finds records
 * by one text member. The signature covers the marshalled body without its signature member, so
 * openDocument removes that member and marshals again to verify the same bytes. The purpose is
 * signed along with the body, so a document sealed for one purpose does not open under another.
 */
#include "sandbox/routes/lab_documents.hpp"

#include <fmt/format.h>

#include <charconv>

#include "sandbox/jobs.hpp"
#include "sandbox/routes/common.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {

std::string sealDocument(const Signer& signer, std::string_view purpose, nlohmann::json body, int64_t lifetimeSeconds) {
  // A leftover signature would be signed as part of the body and then overwritten, and
  // openDocument could never verify the result.
  body.erase("signature");
  body["expires"] = std::to_string(nowMs() / 1000 + lifetimeSeconds);
  body["signature"] = signer.sign(purpose, json::marshal(body));
  return base64::encode(json::marshal(body));
}

Out<nlohmann::json> openDocument(const Signer& signer, std::string_view purpose, std::string_view text,
                                 std::string_view field) {
  const auto invalid = [&] { return badRequest(fmt::format("{} 不是有效的签名文档", field)); };
  auto decoded = base64::decode(text);
  if (!decoded) return invalid();
  auto body = json::parse(*decoded);
  if (!body || !body->is_object()) return invalid();
  const std::string signature = memberText(*body, "signature");
  body->erase("signature");
  if (!signer.verify(purpose, json::marshal(*body), signature)) return invalid();
  int64_t expires = 0;
  const std::string expiry = memberText(*body, "expires");
  if (expiry.empty() || std::from_chars(expiry.data(), expiry.data() + expiry.size(), expires).ec != std::errc()) {
    return invalid();
  }
  if (expires < nowMs() / 1000) return badRequest(fmt::format("{} 已过期", field));
  return std::move(*body);
}

std::optional<nlohmann::json> findByText(Records& records, std::string_view kind, std::string_view name,
                                         std::string_view value) {
  return records.first(RecordQuery(kind).equals(name, value));
}

}  // namespace vantorel::sandbox::routes
