// --version and "help [command...]", which sit beside the command tree.
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"

namespace vantorel::testing {
namespace {

// Compares the ways of asking for help with one another and pins the lines printed for wrong
// requests. Where two routes should show the same page, both are run and their whole outputs
// compared, so the wording can change as long as the routes agree. Exact text is pinned for the
// version, the usage lines and the errors. Help goes to stdout with status 0, a bad request to
// stderr with status 1.
class HelpVersion : public CliTest {};

TEST_F(HelpVersion, VersionIsOneLine) {
  auto r = run({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  // VANTOREL_VERSION has to be a macro holding a string literal, because it is joined to its
  // neighbours at compile time.
  EXPECT_EQ(r.out, "vantorel-cli " VANTOREL_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(HelpVersion, HelpShowsWhatTheHelpFlagShows) {
  for (const auto& path : std::vector<std::vector<std::string>>{
           {}, {"course"}, {"course", "publish"}, {"resource", "course", "list"}, {"registry", "info"}}) {
    // For `course publish` this compares `help course publish` with `course publish --help`; the
    // empty path compares plain `help` with `--help`.
    auto asked = path;
    asked.insert(asked.begin(), "help");
    auto flagged = path;
    flagged.push_back("--help");
    auto viaHelp = run(asked);
    auto viaFlag = run(flagged);
    EXPECT_EQ(viaHelp.status, 0) << viaHelp.err;
    EXPECT_EQ(viaHelp.err, "");
    EXPECT_NE(viaHelp.out.find("Usage"), std::string::npos);
    EXPECT_EQ(viaHelp.out, viaFlag.out) << asked.size();
  }
}

// The bare program, -h and --help print the root help rendered when the
// program was built; `help` renders it from the command tree as it runs.
TEST_F(HelpVersion, RootHelpLinesPrintWhatTheTreeRenders) {
  auto rendered = run({"help"});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  // Stops here if the reference is not the root help, since the same wrong page printed four times
  // would pass the comparisons below.
  ASSERT_NE(rendered.out.find("Usage: vantorel-cli [OPTIONS] [SUBCOMMAND]"), std::string::npos) << rendered.out;
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, rendered.out) << (args.empty() ? "(no arguments)" : args.front());
  }
}

TEST_F(HelpVersion, RootHelpMentionsHelpWithoutListingIt) {
  auto root = run({"--help"});
  EXPECT_NE(root.out.find("Use \"vantorel-cli help <command>\" for more information about a command."),
            std::string::npos)
      << root.out;
  EXPECT_NE(root.out.find("--version"), std::string::npos);
  for (const char* hidden : {"help", "completion", "__complete"}) {
    // A listed command would begin a line with two spaces and its name. Searching for that shape
    // lets the sentence about `vantorel-cli help <command>` stay while a row for `help` fails.
    EXPECT_EQ(root.out.find("\n  " + std::string(hidden) + " "), std::string::npos) << hidden;
  }
}

// The built-in commands have help of their own, asked for either way.
TEST_F(HelpVersion, BuiltinsShowTheirHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  for (const auto& c : std::vector<Case>{
           {{"completion", "--help"}, "Usage: vantorel-cli completion bash|zsh|fish\n"},
           {{"completion", "-h"}, "Usage: vantorel-cli completion bash|zsh|fish\n"},
           {{"completion", "bash", "--help"}, "Usage: vantorel-cli completion bash|zsh|fish\n"},
           {{"help", "completion"}, "Usage: vantorel-cli completion bash|zsh|fish\n"},
           {{"help", "help"}, "Usage: vantorel-cli help [command...]\n"},
           {{"help", "-h"}, "Usage: vantorel-cli help [command...]\n"},
           {{"help", "--help"}, "Usage: vantorel-cli help [command...]\n"},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args.back() << r.err;
    EXPECT_EQ(r.err, "");
    // Comparing the end leaves room for a description before the usage line.
    EXPECT_TRUE(r.out.ends_with(c.usage)) << r.out;
  }
  EXPECT_EQ(run({"help", "completion"}).out, run({"completion", "--help"}).out);
  // A help flag after a command asks for that command's help.
  EXPECT_EQ(run({"help", "course", "-h"}).out, run({"course", "--help"}).out);
}

TEST_F(HelpVersion, UnknownCommandAfterHelpIsAnErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // `help` looks up each word as a command name: the `5` after `course get` is taken for a
  // subcommand, not an argument, and the message names the last command that was found.
  for (const auto& c : std::vector<Case>{
           {{"help", "nosuch"}, "level=error msg=unknown command \"nosuch\" for \"vantorel-cli\"\n"},
           {{"help", "course", "nosuch"}, "level=error msg=unknown command \"nosuch\" for \"vantorel-cli course\"\n"},
           {{"help", "course", "get", "5"}, "level=error msg=unknown command \"5\" for \"vantorel-cli course get\"\n"},
           {{"completion", "tcsh"}, "level=error msg=unsupported shell \"tcsh\": use bash, zsh or fish\n"},
           {{"completion"}, "level=error msg=usage: vantorel-cli completion bash|zsh|fish\n"},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace vantorel::testing
