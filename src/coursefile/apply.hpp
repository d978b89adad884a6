#pragma once
// Runs a plan's operations in order over one client (one connection, kept
// alive). Stops at the first failure and says how far it got; running it
// again converges, since what was made is then found by name.
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "coursefile/plan.hpp"
#include "support/error.hpp"

namespace vantorel::coursefile {

/// What was done: {"course_id", "operations": [...with ids], "unmentioned"}.
/// Each finished operation is also reported as a progress line on stderr.
Result<nlohmann::ordered_json> applyPlan(const api::Client& client, Plan& plan);

}  // namespace vantorel::coursefile
