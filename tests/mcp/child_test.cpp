// Running a command as a child process: its output, its standard error line
// by line as it comes, and the ways a run is cut short.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/child.hpp"

namespace vantorel::mcp {
namespace {

using namespace std::chrono_literals;

TEST(Child, CollectsOutputStatusAndErrorLines) {
  Child child;
  std::vector<std::string> lines;
  auto run = child.run("/bin/sh", {"-c", "printf out; printf 'a\\nb\\n' >&2; printf c >&2; exit 3"}, {},
                       [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->end, ChildEnd::Exited);
  EXPECT_EQ(run->exitStatus, 3);
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "a\nb\nc");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Child, InputReachesStandardInputWhole) {
  Child child;
  const std::string big(300000, 'x');  // more than a pipe holds
  auto run = child.run("/bin/sh", {"-c", "wc -c"}, {}, nullptr, {}, big);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(std::stoul(run->out), big.size());
  run = child.run("/bin/sh", {"-c", "wc -c"}, {}, nullptr);  // none: an empty input
  ASSERT_TRUE(run);
  EXPECT_EQ(std::stoul(run->out), 0u);
}

TEST(Child, ArgumentsReachTheProgramUntouched) {
  Child child;
  auto run = child.run("/bin/echo", {"$HOME", "a b", "*", "--x=;rm"}, {}, nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "$HOME a b * --x=;rm\n");
}

TEST(Child, TimeLimitAndOutputBoundEndTheRun) {
  Child slow;
  ChildLimits limits;
  limits.timeout = 50ms;
  auto run = slow.run("/bin/sleep", {"30"}, limits, nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->end, ChildEnd::TimedOut);

  Child loud;
  limits = ChildLimits{};
  limits.maxStdout = 1000;
  run = loud.run("/usr/bin/yes", {}, limits, nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->end, ChildEnd::TooMuchOutput);
}

TEST(Child, CancelEndsARunningChild) {
  Child child;
  std::thread canceller;
  auto run = child.run("/bin/sh", {"-c", "echo started >&2; exec sleep 30"}, {}, [&](std::string_view) {
    canceller = std::thread([&] { child.cancel(); });
  });
  canceller.join();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->end, ChildEnd::Cancelled);
}

TEST(Child, EachOutputBoundIsNamed) {
  Child loud;
  ChildLimits limits;
  limits.maxStderr = 1000;
  auto run = loud.run("/bin/sh", {"-c", "exec yes >&2"}, limits, nullptr);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->end, ChildEnd::TooMuchErrorOutput);
}

TEST(Child, IdleTicksComeWhileTheCommandIsQuiet) {
  Child child;
  ChildLimits limits;
  limits.tick = 10ms;
  int ticks = 0;
  auto run = child.run("/bin/sleep", {"0.2"}, limits, nullptr, [&] { ++ticks; });
  ASSERT_TRUE(run);
  EXPECT_GE(ticks, 5);
}

TEST(Child, AMissingProgramIsAnError) {
  Child child;
  auto run = child.run("/nonexistent/vantorel-cli", {}, {}, nullptr);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, "cannot run /nonexistent/vantorel-cli: No such file or directory");
}

}  // namespace
}  // namespace vantorel::mcp
