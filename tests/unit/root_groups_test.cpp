// The root built for one named group: which word names it, and that the
// group is the same as in the whole tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/root.hpp"

namespace vantorel::command {
namespace {

// Puts a program name in front, since namedGroup takes the arguments as main receives them and has
// to skip the first. The vector is a copy, so the table row stays unchanged.
std::string_view groupOf(std::vector<const char*> words) {
  words.insert(words.begin(), "vantorel-cli");
  return namedGroup(static_cast<int>(words.size()), words.data());
}

TEST(RootGroups, TheFirstWordAfterRootValueFlagsNamesTheGroup) {
  struct Case {
    std::vector<const char*> words;
    std::string_view group;
  };
  // In the second row "course" is the value of --jwt-token, so the group is "image"; a flag
  // written with "=" uses up only its own word. Help, completion, "--" and "courses", which merely
  // begins like a group, name none. The last row ends where a flag's value should follow, and the
  // search must not read past the end.
  const Case cases[] = {
      {{"course", "get", "1"}, "course"},
      {{"--jwt-token", "course", "image", "list"}, "image"},
      {{"--tenant-uuid=u", "--jwt-token=t", "s3", "get-url"}, "s3"},
      {{"auth"}, "auth"},
      {{}, ""},
      {{"help", "course"}, ""},
      {{"__complete", "course", ""}, ""},
      {{"--help", "course"}, ""},
      {{"--version"}, ""},
      {{"--", "course"}, ""},
      {{"courses", "list"}, ""},
      {{"--jwt-token"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groupOf(c.words), c.group) << ::testing::PrintToString(c.words);
  }
}

// Everything a command's help, completion and parsing read, recursively.
std::string shape(const CommandSpec& def) {
  // The action itself is reduced to whether there is one. Aliases, flags and children are added in
  // their order, so a changed order counts as a difference.
  std::string out = def.name + "|" + def.usage + "|" + def.argsUsage + "|" + (def.action ? "leaf" : "group") + "(";
  for (const auto& alias : def.aliases) out += alias + ",";
  for (const auto& flag : def.flags) out += flag.name + ":" + flag.usage + ":" + flag.defaultValue + ",";
  for (const auto& child : def.children) out += shape(child);
  return out + ")";
}

TEST(RootGroups, EachGroupAloneIsTheSameAsInTheWholeTree) {
  const CommandSpec whole = rootCommand();
  // Fixed on purpose: a group added to or removed from the tree has to be matched by a change
  // here.
  ASSERT_EQ(whole.children.size(), 14u);
  for (const auto& group : whole.children) {
    const CommandSpec alone = rootCommand(group.name);
    ASSERT_EQ(alone.children.size(), 1u) << group.name;
    // Building one group alone must not alter its commands, or its help and parsing would depend
    // on which path built the root.
    EXPECT_EQ(shape(alone.children.front()), shape(group));
    EXPECT_EQ(alone.flags.size(), whole.flags.size());
    EXPECT_EQ(alone.footer, whole.footer);
    // Ties the lookup to the tree: a group that namedGroup did not recognise would fail here.
    const char* words[] = {"vantorel-cli", group.name.c_str()};
    EXPECT_EQ(namedGroup(2, words), group.name);
  }
}

TEST(RootGroups, TheBareRootHoldsEveryGroupWithoutItsCommands) {
  const CommandSpec whole = rootCommand();
  const CommandSpec bare = bareRootCommand();
  ASSERT_EQ(bare.children.size(), whole.children.size());
  for (std::size_t i = 0; i < whole.children.size(); ++i) {
    CommandSpec expected = whole.children[i];
    // Only the children go. The group's own name, usage, aliases and flags have to be the same in
    // the bare root, since its help shows them.
    expected.children.clear();
    EXPECT_EQ(shape(bare.children[i]), shape(expected));
  }
  EXPECT_EQ(bare.description + bare.footer + bare.version, whole.description + whole.footer + whole.version);
  EXPECT_EQ(bare.flags.size(), whole.flags.size());
}

TEST(RootGroups, OnlyLinesThatNameNoGroupNorBuiltinMakeDoWithTheBareRoot) {
  struct Case {
    std::vector<const char*> words;
    bool needed;
  };
  // This check is more cautious than namedGroup. A group's name anywhere on the line asks for the
  // full commands, even behind --help or "--", or as the value of --jwt-token, where namedGroup
  // finds no group. The builtin words help, completion and __complete ask for them too. An unknown
  // word such as "courses" or an unknown flag does not.
  const Case cases[] = {
      {{}, false},
      {{"--help"}, false},
      {{"-h"}, false},
      {{"--version"}, false},
      {{"--jwt-token", "x", "--bogus"}, false},
      {{"courses"}, false},
      {{"--help", "course"}, true},
      {{"--jwt-token", "course", "--help"}, true},
      {{"--", "course"}, true},
      {{"help"}, true},
      {{"completion", "bash"}, true},
      {{"__complete", ""}, true},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = c.words;
    argv.insert(argv.begin(), "vantorel-cli");
    EXPECT_EQ(needsGroupCommands(static_cast<int>(argv.size()), argv.data()), c.needed)
        << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace vantorel::command
