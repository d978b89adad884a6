// The command shell: help, parser errors and the global flags.
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

class Shell : public CliTest {};

TEST_F(Shell, HelpAndBareGroupsSucceedOnStdout) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {}, {"auth"}, {"auth", "--help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_NE(r.out.find("Usage"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  auto root = run({"--help"});
  // Groups appear in their fixed order.
  std::vector<std::string> order{"auth", "tenant", "registry", "course", "resource", "chapter", "scenario",
                                 "element", "task", "s3", "asset", "image", "playground", "region"};
  std::size_t last = 0;
  for (const auto& name : order) {
    auto at = root.out.find("\n  " + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST_F(Shell, ParserErrorsAreOneErrorLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"no-such-group"}, {"auth", "status", "--no-such-flag"}, {"tenant", "detail", "--jwt-token"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.rfind("level=error msg=", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(Shell, UnwritableStdoutIsAnErrorLine) {
  program = "/bin/sh";
  auto r = run({"-c", std::string("exec '") + VANTOREL_CLI_PATH + "' auth status >/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "level=error msg=write /dev/stdout: no space left on device\n");
}

TEST_F(Shell, GlobalFlagsWorkBeforeAndAfterTheSubcommand) {
  FakeServer server;
  server.stub("GET", "/api/tenant/v3/t9/detail").times(2).reply(200, R"({"status":0,"data":1})");
  env["VANTOREL_BASE_URL"] = server.url();
  auto before = run({"--jwt-token", "tok", "--tenant-uuid", "t9", "tenant", "detail"});
  auto after = run({"tenant", "detail", "--jwt-token=tok", "--tenant-uuid", "t9"});
  for (const auto& r : {before, after}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"data\": 1,\n  \"success\": true\n}\n");
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "tok");
}

}  // namespace
}  // namespace vantorel::testing
