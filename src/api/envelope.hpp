#pragma once
// The response envelopes of the platform ({"status","message","data"}) and
// of the region services ({"code","message","data"}) share one decoder that
// reads them straight from the body, so `data` stays a view into it however
// large it is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"

namespace vantorel::api {

struct Envelope {
  int64_t code = 0;         ///< the member named by `codeName`
  std::string message;
  std::string_view data;    ///< raw; empty when absent
};

/// Decodes an envelope with Go's decoder rules: names match exactly or
/// case-insensitively, later duplicates win, null leaves the zero value, a
/// wrong member type or a body that is not an object (or null) fails.
std::optional<Envelope> decodeEnvelope(std::string_view body, std::string_view codeName);

/// Moves `body` into a RawJson whose view is `data`, a view into `body`.
RawJson dataInBody(std::string&& body, std::string_view data);

}  // namespace vantorel::api
