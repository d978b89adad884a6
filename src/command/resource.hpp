#pragma once
// Turning the create/update flags of course resources into a request.
#include <string>
#include <string_view>
#include <vector>

#include "api/resource.hpp"
#include "command/tree.hpp"
#include "support/error.hpp"

namespace vantorel::command {

/// The flags of `resource course create` and `update`: a fresh list on each
/// call, so each command owns its own.
std::vector<FlagSpec> resourceUpsertFlags();

/// The request described by the flags of the running command.
Result<api::ResourceCreateRequest> buildResourceUpsertRequest(const Invocation& invocation);

/// Comma-separated values, trimmed, blanks dropped, order and repeats kept;
/// "参数不能为空" when none is left.
Result<std::vector<std::string>> parseCSVValues(std::string_view text);

/// KEY=VALUE entries (the key trimmed, the value as given after the first
/// "="); "env 格式错误，应为 KEY=VALUE" for any other form.
Result<std::vector<api::ResourceEnv>> parseResourceEnv(const std::vector<std::string>& values);

}  // namespace vantorel::command
