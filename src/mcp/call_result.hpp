#pragma once
// What a finished command becomes for the assistant, and which of its
// standard-error lines are progress events.
#include <optional>
#include <string>
#include <string_view>

#include "mcp/child.hpp"
#include "mcp/tools.hpp"

namespace vantorel::mcp {

/// The tools/call result for a command that ran to an end other than
/// cancellation. `modern`: the client speaks the revision that allows any
/// JSON value as structured content; older ones need an object, so other
/// values travel as {"result": value}.
Json callResult(const ChildResult& run, bool modern, const ChildLimits& limits);

/// A tool error with one text block.
Json toolError(const std::string& text);

/// `line` when it is a progress event (a JSON object with an "event"
/// member), else nothing.
std::optional<std::string> progressEvent(std::string_view line);

}  // namespace vantorel::mcp
