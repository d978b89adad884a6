// Output that goes nowhere is a failure: a closed or full standard output
// ends the run with the write-failure error line and status 1, whether
// the output is a result envelope, help, the version or a completion
// script.
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

class LostOutput : public CliTest {
 protected:
  LostOutput() { program = "/bin/sh"; }

  /// Runs the program with `args` and the shell redirections `redirect`.
  ProcessResult runRedirected(const std::vector<std::string>& args, const std::string& redirect) {
    std::string script = "exec \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv = {"-c", script + " " + redirect, VANTOREL_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
};

// Before, the platform connection took descriptor 1 and the envelope went
// into the socket; the run reported success.
TEST_F(LostOutput, ClosedStdoutFailsEvenAfterAConnectionWasOpened) {
  FakeServer server;
  server.stub("GET", "/api/tenant/v3/t1/detail").reply(200, R"({"status":0,"data":{"name":"n"}})");
  writeConfig("tok", "t1");
  env["VANTOREL_BASE_URL"] = server.url();
  auto r = runRedirected({"tenant", "detail"}, ">&-");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "level=error msg=write /dev/stdout: bad file descriptor\n");
  server.verify();
  ASSERT_EQ(server.requests().size(), 1u);
}

TEST_F(LostOutput, ClosedStdinAndStderrChangeNothingElse) {
  FakeServer server;
  server.stub("GET", "/api/tenant/v3/t1/detail").times(2).reply(200, R"({"status":0,"data":1})");
  writeConfig("tok", "t1");
  env["VANTOREL_BASE_URL"] = server.url();
  auto r = runRedirected({"tenant", "detail"}, "<&- 2>&-");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"data\": 1,\n  \"success\": true\n}\n");
  // The error line has nowhere to go, but the status still tells.
  auto failed = runRedirected({"tenant", "detail"}, ">&- 2>&-");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "");
}

TEST_F(LostOutput, EveryKindOfOutputToAFullDeviceFails) {
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                               {"--help"},
                                                               {"-h"},
                                                               {"--version"},
                                                               {"help"},
                                                               {"help", "course", "publish"},
                                                               {"course", "--help"},
                                                               {"course"},
                                                               {"completion", "bash"},
                                                               {"completion", "zsh"},
                                                               {"__complete", "cou"},
                                                               {"auth", "status"}}) {
    auto r = runRedirected(args, ">/dev/full");
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "level=error msg=write /dev/stdout: no space left on device\n") << ::testing::PrintToString(args);
  }
  auto version = runRedirected({"--version"}, ">&-");
  EXPECT_EQ(version.status, 1);
  EXPECT_EQ(version.err, "level=error msg=write /dev/stdout: bad file descriptor\n");
}

}  // namespace
}  // namespace vantorel::testing
