// The in-process runner captures what the binary would print.
#include <gtest/gtest.h>

#include "support/fake_server.hpp"
#include "support/in_process.hpp"

namespace vantorel::testing {
namespace {

// Runs commands through `runInProcess` and checks that status, stdout and stderr come back as from
// the separate program, with the fixture's config file and `env` applying to both runs.
class InProcess : public InProcessTest {};

TEST_F(InProcess, CapturesEnvelopeErrorLineAndStatus) {
  FakeServer server;
  server.stub("GET", "/api/tenant/v3/t1/detail").reply(200, R"({"status":0,"data":[1]})");
  // Same path as the stub above: the first run gets the data, the second this error.
  server.stub("GET", "/api/tenant/v3/t1/detail").reply(200, R"({"status":-3,"message":"no"})");
  writeConfig("tok", "t1");
  env["VANTOREL_BASE_URL"] = server.url();
  auto ok = runInProcess({"tenant", "detail"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "{\n  \"data\": [\n    1\n  ],\n  \"success\": true\n}\n");
  auto failed = runInProcess({"tenant", "detail"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.ends_with("\nlevel=error msg=[-3] no\n")) << failed.err;
}

}  // namespace
}  // namespace vantorel::testing
