#pragma once
// Runs the command tree inside the test process, for tests of waiting
// workflows: every sleep is recorded and returns at once, and the clock
// advances by exactly the time slept, so a poll loop runs in microseconds
// while seeing the intervals it asked for.
//
//   class Publish : public vantorel::testing::InProcessTest {};
//   TEST_F(Publish, WaitsForReview) {
//     FakeServer server;  ...stubs...
//     writeConfig("tok", "t1");
//     env["VANTOREL_BASE_URL"] = server.url();
//     auto r = runInProcess({"course", "publish", "1", "-n", "x", "--description", "d"});
//     EXPECT_EQ(r.sleeps, (std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(2))));
//   }
#include <chrono>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"

namespace vantorel::testing {

struct InProcessResult {
  std::string out;  ///< what OK wrote
  std::string err;  ///< every stderr line: loggers and the error line
  int status = 0;   ///< 0, or the status passed to the exit function
  std::vector<std::chrono::nanoseconds> sleeps;  ///< every wait, in order
};

/// Fixture: like CliTest, and runInProcess() applies HOME, XDG_CONFIG_HOME
/// and `env` to this process's environment for the duration of the run,
/// with every other VANTOREL_* variable removed.
class InProcessTest : public CliTest {
 protected:
  InProcessResult runInProcess(const std::vector<std::string>& args);
};

}  // namespace vantorel::testing
