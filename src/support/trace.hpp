#pragma once
// Request tracing for debugging. Once enabled, the API logger writes debug
// entries and every HTTP exchange and WebSocket message is described there
// too: method, URL, headers, body (cut at kBodyLimit), status and time
// taken. Enabling also makes the logger mask secrets (support/redact) in
// every field it writes. Disabled, nothing here writes a byte.
#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/http.hpp"
#include "support/log.hpp"

namespace vantorel::trace {

inline constexpr std::size_t kBodyLimit = std::size_t{16} << 10;

/// Turns tracing on for the rest of the process: the API logger's level
/// becomes debug and its fields are masked. Call before any thread starts.
void enable();
bool enabled();

/// Adds `name` describing `body`: JSON as JSON, other text as a string, cut
/// at kBodyLimit (then `<name>_bytes` gives the full length); a body that is
/// not text is shown by its length only. Nothing for an empty body.
void addBody(std::vector<log::Field>& fields, std::string_view name, std::string_view body);

/// The request about to be sent, with the client's default headers.
void httpRequest(const http::Request& request, const http::Headers& defaultHeaders);
/// What came back (or why nothing did) and how long it took.
void httpResponse(const http::Request& request, const Result<http::Response>& response,
                  std::chrono::milliseconds elapsed);

enum class Direction { Sent, Received };
/// One WebSocket message.
void frame(Direction direction, std::string_view data);

}  // namespace vantorel::trace
