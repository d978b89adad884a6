/*
 * Carries out a plan against the platform and reports on it. One ApplyContext, seeded with the ids
 * the plan already knows, goes to each operation's run in list order, so the operations share
 * state through it. Success yields ordered JSON; failure yields a message with the count of
 * finished steps.
 */
#include "coursefile/apply.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "support/log.hpp"

namespace vantorel::coursefile {

using OJson = nlohmann::ordered_json;

Result<OJson> applyPlan(const api::Client& client, Plan& plan) {
  ApplyContext ctx{.client = client, .ids = plan.knownIDs, .media = {}};
  log::JsonLogger progress(STDERR_FILENO, log::Level::Info);
  OJson done = OJson::array();
  const std::size_t total = plan.operations.size();
  for (std::size_t i = 0; i < total; ++i) {
    Operation& op = plan.operations[i];
    auto id = op.run(ctx);
    if (!id) {
      // With i = 2 and total = 7 the message says operation 3 of 7 and 2 done; a course id of 0 is
      // left out.
      const int64_t course = ctx.id("course");
      return fail(fmt::format("apply stopped at operation {} of {} ({} {} {}), {} done{}: {}", i + 1, total, op.op,
                              op.kind, op.path.empty() ? op.name : op.path, i,
                              course != 0 ? fmt::format(" (course {})", course) : std::string(), id.error().text));
    }
    // Filled in before toJson so that the entry carries the new id; an id already set is kept.
    if (op.id == 0 && *id != 0) op.id = *id;
    OJson entry = op.toJson();
    done.push_back(entry);
    progress.info("applied", {{"event", std::string("applied")},
                              {"op", op.op},
                              {"kind", op.kind},
                              {"path", op.path},
                              {"id", op.id},
                              {"step", static_cast<int64_t>(i + 1)},
                              {"of", static_cast<int64_t>(total)}});
  }
  OJson out;
  out["course_id"] = ctx.id("course");
  out["operations"] = done;
  OJson rest = OJson::array();
  for (const auto& u : plan.unmentioned) {
    bool deleted = false;
    // Skips a record whose id matches a delete operation.
    for (const auto& op : plan.operations) deleted = deleted || (op.op == "delete" && op.id == u.id);
    if (!deleted) rest.push_back(u.toJson());
  }
  out["unmentioned"] = rest;
  return out;
}

}  // namespace vantorel::coursefile
