// Region answers ({"code","message","data"}): the envelope decoder under the
// region's member name and the check every region request runs. The first
// byte picks the HTTP status.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/envelope.hpp"
#include "api/region.hpp"
#include "fuzz_check.hpp"
#include "support/json.hpp"

using vantorel::fuzz::check;
namespace api = vantorel::api;
namespace json = vantorel::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vantorel::fuzz::checkLogLinesAreJson();
  static constexpr long kStatuses[] = {200, 202, 302, 400, 404, 409, 500, 503, 0};
  const long status = vantorel::fuzz::statusFromFirstByte(data, kStatuses);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto envelope = api::decodeEnvelope(body, "code");
  vantorel::http::Response response;
  response.status = status;
  response.body = std::string(body);
  auto parsed = api::RegionClient::parseRegionResponse(std::move(response));
  if (parsed) {
    check(status < 400 && envelope && envelope->code == 0, "success needs a good status and code 0");
    if (!parsed->empty()) check(json::validate(parsed->view()).has_value(), "returned data is valid JSON");
  } else {
    check(!parsed.error().text.empty(), "failure has a text");
  }
  return 0;
}
