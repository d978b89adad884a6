/*
 * Polls one application's publish status until the review ends. A pass prints the raw status
 * answer and returns; a rejection makes a second request for the detail, takes the reason from it
 * and ends the run.
 */
#include "command/course_publish.hpp"

#include <chrono>

#include "output/output.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace vantorel::command {
namespace {

constexpr std::chrono::seconds kReviewPollInterval{2};

constexpr int64_t kReviewPassed = 1;

bool reviewFailed(int64_t state) {
  return state == 2 || state == 3;
}

// The reviewer's reason; empty when the detail cannot be read.
std::string rejectionReason(const api::RawJson& detail) {
  auto data = json::parse(detail.view());
  if (!data) return {};
  std::string reason;
  if (!json::read(*data, "reason", reason)) return {};
  return reason;
}

}  // namespace

void awaitReview(const api::Client& client, int64_t applyID) {
  for (;;) {
    // The wait comes before the request, so even a review that is already decided is reported only
    // after one interval.
    clock::sleepFor(kReviewPollInterval);
    auto status = client.CoursePublishStatus(applyID);
    if (!status) output::FailErr(status.error());
    auto data = json::parse(status->view());
    if (!data) output::FailErr(data.error());
    int64_t state = 0;
    if (auto ok = json::read(*data, "testing_status", state); !ok) output::FailErr(ok.error());
    if (state == kReviewPassed) {
      output::OK(status->view());
      return;
    }
    // States other than 1, 2 and 3, such as 0, match neither branch and lead to another round.
    if (reviewFailed(state)) {
      auto detail = client.CoursePublishDetail(applyID);
      if (!detail) output::FailErr(detail.error());
      output::Fail("发布失败, 原因: " + rejectionReason(*detail));
    }
  }
}

}  // namespace vantorel::command
