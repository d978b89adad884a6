// Completion candidates computed from the program's own command tree.
#include <gtest/gtest.h>

#include <algorithm>

#include "command/complete.hpp"
#include "command/reference.hpp"
#include "command/root.hpp"

namespace vantorel::command {
namespace {

struct Case {
  std::vector<std::string> words;
  std::string expected;
};

TEST(Completion, CandidatesFollowTheTree) {
  const CommandSpec root = rootCommand();
  for (const auto& c : std::vector<Case>{
           // Sub-commands with their usage texts; aliases once something is typed.
           {{"cou"}, "course\t课程管理\n:none\n"},
           {{"registry", ""}, "create\t创建镜像仓库\ndetail\t查看镜像仓库信息\naccount\t获取仓库账号\n:none\n"},
           {{"registry", "i"}, "info\t查看镜像仓库信息\n:none\n"},
           {{"he"}, "help\tHelp about any command\n:none\n"},
           {{"help", "course", "publish-"}, "publish-version\t发布课程新版本（更新已发布课程）\n:none\n"},
           {{"help", "nope", ""}, ":none\n"},
           // Own flags, inherited global flags and the parser's help flag.
           {{"course", "get", "--"},
            "--jwt-token\tJWT Token（覆盖配置文件和环境变量）\n--tenant-uuid\t租户 UUID（覆盖配置文件和环境变量）\n"
            "--help\tPrint this help message and exit\n:none\n"},
           {{"course", "list", "--page"}, "--page\t页码\n--page-size\t每页数量\n:none\n"},
           // A flag already given is not offered again.
           {{"course", "list", "--page", "2", "--page"}, "--page-size\t每页数量\n:none\n"},
           {{"--ver"}, "--version\tDisplay program version information and exit\n:none\n"},
           {{"course", "--ver"}, ":none\n"},
           // Values: fixed choices, files, "@file" texts.
           {{"course", "list", "--type", ""}, "0\n1\n:none\n"},
           {{"course", "list", "--type="}, "--type=0\n--type=1\n:none\n"},
           {{"course", "list", "--type", "1", ""}, ":none\n"},
           {{"image", "build", "start", "--files", "sr"}, ":file\n"},
           {{"element", "create-or-update-learn-material", "--file=a"}, ":file\t--file=\n"},
           {{"element", "update", "--content", "@no"}, ":file\t@\n"},
           {{"element", "update", "--content", "{"}, ":none\n"},
           {{"course", "update", "--description=@x"}, ":file\t--description=@\n"},
           {{"course", "list", "--name", ""}, ":none\n"},
           // A flag's value spelled like a flag does not wait for a value.
           {{"course", "list", "--name", "--page", ""}, ":none\n"},
           // Built-in commands: their names, the shells, their help flag.
           {{"comp"}, "completion\tPrint the completion script for bash, zsh or fish\n:none\n"},
           {{"help", "comp"}, "completion\tPrint the completion script for bash, zsh or fish\n:none\n"},
           {{"completion", ""}, "bash\nzsh\nfish\n:none\n"},
           {{"completion", "z"}, "zsh\n:none\n"},
           {{"completion", "zsh", ""}, ":none\n"},
           {{"completion", "--h"}, "--help\tPrint this help message and exit\n:none\n"},
           // Arguments of a leaf, and anything after "--", are not completed.
           {{"course", "get", "5", ""}, ":none\n"},
           {{"course", "list", "--", "--pa"}, ":none\n"},
       }) {
    std::string line;
    for (const auto& w : c.words) line += "[" + w + "]";
    EXPECT_EQ(completions(root, c.words), c.expected) << line;
  }
}

TEST(Completion, ScriptsExistForThreeShells) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto script = completionScript(shell);
    ASSERT_TRUE(script) << shell;
    EXPECT_NE(script->find("__complete"), std::string::npos) << shell;
  }
  auto unknown = completionScript("tcsh");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "unsupported shell \"tcsh\": use bash, zsh or fish");
}

TEST(Reference, EntriesCoverTheTreeWithInheritedFlags) {
  const CommandSpec root = rootCommand();
  const auto entries = allEntries(root);
  // The root, 14 groups, 8 second-level groups and 95 leaves.
  EXPECT_EQ(entries.size(), 1u + 14 + 8 + 95);
  std::size_t leaves = 0;
  for (const auto& entry : entries) {
    if (entry.def->action) ++leaves;
    // Every command accepts the two global flags, its own or the root's.
    for (const char* global : {"jwt-token", "tenant-uuid"}) {
      EXPECT_EQ(std::count_if(entry.flags.begin(), entry.flags.end(),
                              [&](const FlagSpec* f) { return f->name == global; }),
                1);
    }
  }
  EXPECT_EQ(leaves, 95u);
  // auth login defines the two names itself: its own definitions win.
  auto login = std::find_if(entries.begin(), entries.end(), [](const CommandEntry& e) {
    return e.path == std::vector<std::string>{"auth", "login"};
  });
  ASSERT_NE(login, entries.end());
  EXPECT_EQ(login->flags.size(), login->ownFlags);
}

}  // namespace
}  // namespace vantorel::command
