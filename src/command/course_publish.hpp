#pragma once
// Publishing a course: submit for review, then wait for the verdict.
#include <cstdint>

#include "api/client.hpp"
#include "support/error.hpp"

namespace vantorel::command {

/// Asks for the review of `applyID` every 2 seconds (through the clock's
/// sleeper) until it reaches a final state: prints the passing status
/// answer, or ends the run with the reviewer's reason. Waits without limit
/// while the review is under way, as a human review may take long.
void awaitReview(const api::Client& client, int64_t applyID);

}  // namespace vantorel::command
