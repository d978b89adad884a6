#pragma once
// Small helpers shared by the course-authoring command groups.
#include <cstdint>
#include <optional>
#include <string_view>

#include "command/root.hpp"

namespace vantorel::command {

/// An integer flag's value when it appeared on the command line, whatever
/// the value; nullopt otherwise.
inline std::optional<int64_t> givenInteger(const Invocation& in, std::string_view flag) {
  if (!in.isSet(flag)) return std::nullopt;
  return in.integer(flag);
}

/// Ends a leaf's action: prints the call's data or fails with its error.
inline Status printResult(const Result<api::RawJson>& result) {
  printOrFail(result);
  return {};
}

}  // namespace vantorel::command
