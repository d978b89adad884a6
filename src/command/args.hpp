#pragma once
// Argument routines shared by every command.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/tree.hpp"
#include "support/error.hpp"

namespace vantorel::command {

/// A base-10 int64 ("%s 必须是整数，得到: %s" otherwise).
Result<int64_t> parseID(std::string_view text, std::string_view name);

/// Exactly `count` positional arguments ("参数数量错误，用法: %s" otherwise).
Status requireExactArgs(const Invocation& invocation, std::size_t count, std::string_view usage);

/// Comma-separated integers, each trimmed; any bad piece fails the list.
Result<std::vector<int64_t>> parseIDs(std::string_view text);

/// "@path" reads the whole file; any other value is returned unchanged.
Result<std::string> resolveContent(const std::string& value);

/// When `flag` was given: expand it, parse it as one JSON value and store
/// it (generic: sorted members, numbers as doubles) as body[member].
Status injectJSONFlag(const Invocation& invocation, std::string_view flag, nlohmann::json& body,
                      const std::string& member);

}  // namespace vantorel::command
