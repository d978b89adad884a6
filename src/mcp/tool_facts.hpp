#pragma once
// What each tool does to the world, stated once: the annotations a client
// sees (readOnlyHint, destructiveHint, idempotentHint, openWorldHint) are
// read from this table, and --read-only offers the tools it calls reading.
#include <optional>
#include <span>
#include <string_view>

namespace vantorel::mcp {

enum class Effect {
  Reads,     ///< nothing changes anywhere (no record, no URL, no session)
  Changes,   ///< creates or changes something (records, grants, jobs, charges)
  Destroys,  ///< deletes or ends something that cannot be had back
};

struct ToolFacts {
  std::string_view tool;        ///< "course_get"
  Effect effect = Effect::Reads;
  bool idempotent = false;      ///< a repeat with the same arguments has no further effect
  bool openWorld = false;       ///< contacts an address taken from its arguments
  std::string_view endpoints;   ///< what it calls, for the reader and the tests
};

/// Every tool the server offers, in no particular order.
std::span<const ToolFacts> toolFacts();

/// Whether `tool` may run for minutes (a review, a build, a conversion, a
/// verdict): it reports progress and can run as a task the client polls.
bool runsLong(std::string_view tool);

/// The entry for `tool`, if the table has one.
std::optional<ToolFacts> factsFor(std::string_view tool);

}  // namespace vantorel::mcp
