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
  // Asked either way, a group's help is the same text.
  for (const auto& group : std::vector<std::vector<std::string>>{{"course"}, {"resource", "course"}}) {
    auto asked = group;
    asked.push_back("--help");
    EXPECT_EQ(run(group).out, run(asked).out) << group.back();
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

TEST_F(Shell, WordsAfterTheCommandAreArgumentsEvenWhenSpelledLikeCommands) {
  FakeServer server;  // any request fails the test
  env["VANTOREL_BASE_URL"] = server.url();
  env["VANTOREL_JWT_TOKEN"] = "tok";
  env["VANTOREL_TENANT_UUID"] = "t9";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"course", "get", "list"}, "level=error msg=course_id 必须是整数，得到: list\n"},
           {{"course", "get", "auth"}, "level=error msg=course_id 必须是整数，得到: auth\n"},
           {{"course", "get", "5", "delete", "5"}, "level=error msg=参数数量错误，用法: course get <course_id>\n"},
           {{"element", "get", "list"}, "level=error msg=element_id 必须是整数，得到: list\n"},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Shell, AFlagValueSpelledLikeACommandStaysTheValue) {
  FakeServer server;
  server.stub("GET", "/api/tenant/v3/course/detail").reply(200, R"({"status":0,"data":1})");
  env["VANTOREL_BASE_URL"] = server.url();
  auto r = run({"--jwt-token", "tok", "--tenant-uuid", "course", "tenant", "detail"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"data\": 1,\n  \"success\": true\n}\n");
}

}  // namespace
}  // namespace vantorel::testing
