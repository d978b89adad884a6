// The generated manual page: it renders without a warning as man(1) renders
// it, and documents every command of the tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "command/reference.hpp"
#include "command/root.hpp"
#include "support/cli_runner.hpp"

namespace vantorel::testing {
namespace {

// Renders the built manual page with groff and man, then compares its text with the command tree
// the CLI itself is built from. `render` does the groff runs: one discards the text and looks at
// the warnings, the other uses very long lines so that whole phrases can be searched for. A
// command or flag added to the tree without reaching the page fails here.
const std::string page = VANTOREL_DOC_DIR "/vantorel-cli.1";

/// `lineLength` in ens; wide enough, no line of the page breaks.
ProcessResult render(const std::vector<std::string>& extra, int lineLength = 80) {
  // -P-bou: plain text, no overstruck bold or underlines.
  std::vector<std::string> args{"-K", "utf-8", "-T", "utf8", "-P-bou", "-man", "-ww",
                                "-rLL=" + std::to_string(lineLength) + "n"};
  // Extra options go before the page, which stays the last argument.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(page);
  return runProcess("/usr/bin/groff", args, ProcessOptions{.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"}});
}

TEST(ManualPage, RendersWithoutWarnings) {
  // `-z` suppresses the formatted output, so what is left to check is the exit status and the
  // warnings on stderr.
  auto checked = render({"-z"});
  EXPECT_EQ(checked.status, 0) << checked.spawnError;
  EXPECT_EQ(checked.err, "");
  // man itself reads the page as installed.
  auto man = runProcess("/usr/bin/man", {"-l", page},
                        ProcessOptions{.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "MANWIDTH=100", "MANPAGER=cat",
                                               "PAGER=cat"}});
  EXPECT_EQ(man.status, 0) << man.err;
  EXPECT_EQ(man.err, "");
  EXPECT_NE(man.out.find("vantorel-cli course publish"), std::string::npos);
}

TEST(ManualPage, DocumentsEveryCommandAndItsFlags) {
  auto r = render({}, 5000);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& text = r.out;
  const auto root = command::rootCommand();
  for (const auto& entry : command::allEntries(root)) {
    // The entry with the empty path is the root itself, which has no heading of the form searched
    // for below.
    if (entry.path.empty()) continue;
    std::string path = "vantorel-cli";
    for (const auto& name : entry.path) path += " " + name;
    // The closing newline makes the match exact: the heading of `image` cannot be found in that of
    // `image list`.
    const auto at = text.find("\n   " + path + "\n");
    ASSERT_NE(at, std::string::npos) << path;
    // Searching from `at + 1` skips this command's own heading. The section ends at the next
    // command's heading, or at the end of the page for the last one, so text about another command
    // cannot satisfy the checks.
    const auto end = text.find("\n   vantorel-cli ", at + 1);
    const std::string section = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_NE(section.find(entry.def->usage), std::string::npos) << path;
    if (!entry.def->argsUsage.empty()) {
      EXPECT_NE(section.find(entry.def->argsUsage), std::string::npos) << path;
    }
    for (const auto& alias : entry.def->aliases) EXPECT_NE(section.find(alias), std::string::npos) << path;
    // Only the first `ownFlags` entries of `flags` are looked for in this section.
    for (std::size_t i = 0; i < entry.ownFlags; ++i) {
      EXPECT_NE(section.find("--" + entry.flags[i]->name), std::string::npos) << path << " " << entry.flags[i]->name;
    }
  }
  for (const char* expected : {"[required]", "[default: 20]", "VANTOREL_JWT_TOKEN", "VANTOREL_BASE_URL",
                               "config.json", "EXIT STATUS", "completion bash", "EXAMPLES", "one of 0, 1"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace vantorel::testing
