// Parsing the command line against a tree: the parser only builds the
// commands a command line names, which must not change what it selects,
// prints or rejects.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "command/tree.hpp"

namespace vantorel::command {
namespace {

struct Seen {
  std::string path;
  std::vector<std::string> args;
  std::string name;
  bool nameSet = false;
  std::string token;
};

class CommandTree : public ::testing::Test {
 protected:
  CommandSpec leaf(std::string name, std::vector<std::string> aliases = {}) {
    CommandSpec def;
    def.name = std::move(name);
    def.aliases = std::move(aliases);
    def.usage = "usage of " + def.name;
    def.argsUsage = "<x>";
    def.flags = {FlagSpec{.name = "name", .usage = "a name", .aliases = {"-n"}}};
    def.action = [this](Invocation& inv) {
      seen_ = Seen{inv.commandPath(), inv.args(), inv.string("name"), inv.isSet("name"), inv.rootFlag("token")};
      return Status{};
    };
    return def;
  }

  CommandSpec tree() {
    CommandSpec root;
    root.name = "tool";
    root.usage = "the tool";
    root.flags = {FlagSpec{.name = "token", .usage = "a token"}};
    CommandSpec inner;
    inner.name = "inner";
    inner.usage = "nested group";
    inner.children = {leaf("deep")};
    CommandSpec grp;
    grp.name = "grp";
    grp.usage = "first group";
    grp.children = {leaf("leaf", {"l"}), inner};
    CommandSpec other;
    other.name = "other";
    other.usage = "second group";
    other.children = {leaf("solo")};
    root.children = {grp, other};
    return root;
  }

  Status runArgs(std::vector<std::string> args) {
    seen_.reset();
    args.insert(args.begin(), "tool");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    spec_ = tree();
    return run(spec_, static_cast<int>(argv.size()), argv.data());
  }

  std::string helpOf(std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    auto status = runArgs(std::move(args));
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status) << status.error().text;
    EXPECT_FALSE(seen_);
    return out;
  }

  CommandSpec spec_;
  std::optional<Seen> seen_;
};

TEST_F(CommandTree, SelectsTheNamedLeafWithItsFlagsArgumentsAndRootFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> positional;
    std::string name;
    std::string token;
  };
  const Case cases[] = {
      {{"grp", "leaf", "--name", "x", "a"}, "grp leaf", {"a"}, "x", ""},
      {{"grp", "l", "-n", "x", "a", "b"}, "grp leaf", {"a", "b"}, "x", ""},
      // A flag value that names another command is still a value.
      {{"--token", "other", "grp", "leaf", "a"}, "grp leaf", {"a"}, "", "other"},
      {{"grp", "inner", "deep", "--token", "solo", "--name", "inner"}, "grp inner deep", {}, "inner", "solo"},
      {{"other", "solo", "x", "--name="}, "other solo", {"x"}, "", ""},
  };
  for (const auto& c : cases) {
    auto status = runArgs(c.args);
    ASSERT_TRUE(status) << c.path << ": " << status.error().text;
    ASSERT_TRUE(seen_) << c.path;
    EXPECT_EQ(seen_->path, c.path);
    EXPECT_EQ(seen_->args, c.positional) << c.path;
    EXPECT_EQ(seen_->name, c.name) << c.path;
    EXPECT_EQ(seen_->token, c.token) << c.path;
  }
  ASSERT_TRUE(runArgs({"grp", "leaf", "--name="}));
  EXPECT_TRUE(seen_->nameSet);
}

TEST_F(CommandTree, HelpListsEveryCommandOfTheLevelAndTheLeafFlags) {
  const std::string root = helpOf({"--help"});
  EXPECT_NE(root.find("grp"), std::string::npos) << root;
  EXPECT_NE(root.find("second group"), std::string::npos) << root;
  const std::string group = helpOf({"grp", "--help"});
  for (const char* part : {"Usage: tool grp", "leaf, l", "usage of leaf", "inner", "nested group"})
    EXPECT_NE(group.find(part), std::string::npos) << part << "\n" << group;
  const std::string deep = helpOf({"grp", "inner", "deep", "-h"});
  for (const char* part : {"Usage: tool grp inner deep", "--name", "a name", "<x>"})
    EXPECT_NE(deep.find(part), std::string::npos) << part << "\n" << deep;
  EXPECT_EQ(helpOf({"grp", "l", "--help"}), helpOf({"grp", "leaf", "--help"}));
}

TEST_F(CommandTree, ParserErrorsKeepTheParserText) {
  auto unknownFlag = runArgs({"grp", "leaf", "--bogus"});
  ASSERT_FALSE(unknownFlag);
  EXPECT_EQ(unknownFlag.error().text, "The following argument was not expected: --bogus");
  auto missingValue = runArgs({"other", "solo", "--token"});
  ASSERT_FALSE(missingValue);
  EXPECT_NE(missingValue.error().text.find("token"), std::string::npos) << missingValue.error().text;
  auto unknownCommand = runArgs({"nothing"});
  ASSERT_FALSE(unknownCommand);
  EXPECT_EQ(unknownCommand.error().text, "The following argument was not expected: nothing");
  EXPECT_FALSE(seen_);
}

}  // namespace
}  // namespace vantorel::command
