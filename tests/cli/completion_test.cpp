// The completion scripts, loaded into the real shells, asked for the
// candidates of partial command lines; the program answers through its
// hidden "__complete" command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/cli_runner.hpp"

namespace vantorel::testing {
namespace {

class ShellCompletion : public CliTest {
 protected:
  ShellCompletion() {
    std::filesystem::create_directories(home() / "work");
    std::ofstream(home() / "work" / "notes.md") << "x";
    std::ofstream(home() / "work" / "data.json") << "{}";
  }

  /// Runs a bash that sources "completion bash" and prints, for each
  /// partial command line (after the program name, cursor at its end), the
  /// candidates in order and a "--" line. As readline does, the function
  /// is given the text after the last word-break character to replace.
  std::string askBash(const std::vector<std::string>& lines) {
    std::string script =
        "source <(\"$CLI\" completion bash) || exit 9\n"
        "complete -p vantorel-cli >/dev/null || exit 8\n"
        "ask() { COMP_LINE=\"$CLI $1\"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()\n"
        "  read -ra COMP_WORDS <<<\"$COMP_LINE\"; COMP_CWORD=${#COMP_WORDS[@]}\n"
        "  local current=${COMP_LINE##*[[:space:]\\\"\\'@><=\\;|&(:]}\n"
        "  _vantorel_cli vantorel-cli \"$current\" \"\"\n"
        "  ((${#COMPREPLY[@]})) && printf '%s\\n' \"${COMPREPLY[@]}\"; echo --; }\n";
    for (const auto& line : lines) script += "ask '" + line + "'\n";
    program = "/bin/bash";
    env["CLI"] = VANTOREL_CLI_PATH;
    auto r = run({"--norc", "--noprofile", "-c", script}, RunOptions{.cwd = home() / "work"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
};

TEST_F(ShellCompletion, BashCompletesCommandsFlagsAndValues) {
  EXPECT_EQ(askBash({
                "cou",
                "course pub",
                "registry i",
                "course list --page",
                "image build wait --jwt",
                "course list --type ",
                "course list --type=",
                "course list --type=1",
                "image build start --files d",
                "element update --content @n",
                "element create-or-update-learn-material --file=n",
                "course get 5 ",
                "help co",
            }),
            "course\n--\n"
            "publish\npublish-version\n--\n"
            "info\n--\n"
            "--page\n--page-size\n--\n"
            "--jwt-token\n--\n"
            "0\n1\n--\n"
            "0\n1\n--\n"
            "1\n--\n"
            "data.json\n--\n"
            "notes.md\n--\n"
            "notes.md\n--\n"
            "--\n"
            "course\ncompletion\n--\n");
}

TEST_F(ShellCompletion, FishCompletesThroughTheProgram) {
  if (!std::filesystem::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  program = "/usr/bin/fish";
  env["PATH"] = std::filesystem::path(VANTOREL_CLI_PATH).parent_path().string() + ":/usr/bin:/bin";
  auto r = run({"--no-config", "-c",
                "vantorel-cli completion fish | source; complete -C 'vantorel-cli registry i'; "
                "complete -C 'vantorel-cli course list --type '; complete -C 'vantorel-cli element update --content @no'"},
               RunOptions{.cwd = home() / "work"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "info\t查看镜像仓库信息\n0\n1\n@notes.md\n");
}

TEST_F(ShellCompletion, ZshLoadsTheScript) {
  if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  auto script = run({"completion", "zsh"});
  ASSERT_EQ(script.status, 0) << script.err;
  std::filesystem::create_directories(home() / "functions");
  std::ofstream(home() / "functions" / "_vantorel-cli") << script.out;
  program = "/usr/bin/zsh";
  // Autoloaded from fpath as an installed package puts it, the function
  // must be found for the command and parse cleanly.
  auto r = run({"-f", "-c",
                "fpath=(" + (home() / "functions").string() +
                    " $fpath); autoload -U compinit && compinit -u -D && print -r -- $_comps[vantorel-cli] && "
                    "zsh -n " + (home() / "functions" / "_vantorel-cli").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "_vantorel-cli\n");
}

}  // namespace
}  // namespace vantorel::testing
