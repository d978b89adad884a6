#pragma once
// What a finished command becomes for the assistant, and which of its
// standard-error lines are progress events.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/child.hpp"
#include "mcp/tools.hpp"

namespace vantorel::mcp {

/// The official clients drop the connection on a message over 10 MiB; no
/// message of this server is larger than this.
inline constexpr std::size_t kMaxMessageBytes = 8u << 20;

/// The tools/call result for a command that ran to an end other than
/// cancellation. `modern`: the client speaks the revision that allows any
/// JSON value as structured content; older ones need an object, so other
/// values travel as {"result": value}. `tool` names the properties that
/// error lines refer to as flags.
Json callResult(const ChildResult& run, bool modern, const ChildLimits& limits, const Tool* tool = nullptr);

/// The same result with the data sent once (in structuredContent) and a
/// short text saying where it is; for results too large to carry twice.
Json dataOnce(Json result, std::size_t dataBytes);

/// The tool error for a result of `bytes` that no message can carry,
/// saying how to narrow the call.
Json tooLargeError(std::size_t bytes, const Tool& tool);

/// A tool error with one text block.
Json toolError(const std::string& text);

/// `line` with the tool's flags ("--content-json", "-name", and the names
/// in "Required flag ... not set") written as its property names.
std::string inPropertyNames(const std::string& line, const Tool& tool);

/// `line` when it is a progress event (a JSON object with an "event"
/// member), else nothing.
std::optional<std::string> progressEvent(std::string_view line);

}  // namespace vantorel::mcp
