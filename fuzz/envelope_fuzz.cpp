// Platform answers: the envelope decoder and the check every request runs
// ({"status","message","data"}). The first byte picks the HTTP status.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/envelope.hpp"
#include "fuzz_check.hpp"
#include "support/json.hpp"

using vantorel::fuzz::check;
namespace api = vantorel::api;
namespace json = vantorel::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Installed before any decoding, because the failing branches below write log entries.
  vantorel::fuzz::checkLogLinesAreJson();
  static constexpr long kStatuses[] = {200, 201, 204, 301, 400, 401, 403, 404, 500, 502, 599, 0};
  // The byte is taken modulo the 12 entries, so 15 picks index 3, status 301. The size check above
  // guarantees that this byte exists.
  const long status = vantorel::fuzz::statusFromFirstByte(data, kStatuses);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto envelope = api::decodeEnvelope(body, "status")) {
    check(json::validate(body).has_value(), "only valid JSON decodes");
    if (!envelope->data.empty()) {
      // Client::parse hands the body on together with this view, so data must lie within the
      // body's bytes and not in some other buffer.
      check(envelope->data.data() >= body.data() &&
                envelope->data.data() + envelope->data.size() <= body.data() + body.size(),
            "data is a view into the body");
      check(json::validate(envelope->data).has_value(), "data is valid JSON");
    }
  }

  vantorel::http::Response response;
  response.status = status;
  // The response needs its own string, since parse consumes it while body only views the fuzzer's
  // input.
  response.body = std::string(body);
  auto parsed = api::Client::parse(std::move(response));
  if (parsed) {
    // This holds in one direction only: 0 and 301 may succeed when the envelope is good, as parse
    // rejects statuses from 400 up.
    check(status < 400, "error statuses never succeed");
    if (!parsed->empty()) check(json::validate(parsed->view()).has_value(), "returned data is valid JSON");
  } else {
    check(!parsed.error().text.empty(), "failure has a text");
  }
  return 0;
}
