#pragma once
// Small helpers shared by the course-authoring command groups.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/args.hpp"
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

/// "reorder <parent_id> --ids a,b,c": puts the parent's children in the
/// order the comma-separated ids give.
inline CommandSpec reorderLeaf(std::string usage, std::string parentIDName, std::string idsUsage,
                               Result<api::RawJson> (api::Client::*reorder)(int64_t, const std::vector<int64_t>&) const) {
  return platformAction("reorder", std::move(usage), {std::move(parentIDName)},
                        {required(stringFlag("ids", std::move(idsUsage)))},
                        [reorder](const api::Client& c, const Ids& ids, const Invocation& in) -> Status {
                          auto order = parseIDs(in.string("ids"));
                          if (!order) return std::unexpected(order.error());
                          return printResult((c.*reorder)(ids[0], *order));
                        });
}

}  // namespace vantorel::command
