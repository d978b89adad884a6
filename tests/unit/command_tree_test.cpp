// Parsing the command line against a tree: the parser only builds the
// commands a command line names, which must not change what it selects,
// prints or rejects.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "command/tree.hpp"

namespace vantorel::command {
namespace {

// Holds copies of what the action saw, so the checks can run after the invocation is gone.
struct Seen {
  std::string path;
  std::vector<std::string> args;
  std::string name;
  // Tells "--name=" from an absent flag; the value is empty in both cases.
  bool nameSet = false;
  std::string token;
  std::vector<std::string> tags;
  double score = 0;
};

class CommandTree : public ::testing::Test {
 protected:
  CommandSpec leaf(std::string name, std::vector<std::string> aliases = {}) {
    CommandSpec def;
    def.name = std::move(name);
    def.aliases = std::move(aliases);
    def.usage = "usage of " + def.name;
    def.argsUsage = "<x>";
    def.flags = {FlagSpec{.name = "name", .usage = "a name", .aliases = {"-n"}},
                 FlagSpec{.name = "tags", .type = FlagType::StringList, .usage = "tags", .splitCommas = true},
                 FlagSpec{.name = "score", .type = FlagType::Float, .usage = "a score", .defaultValue = "0.5"}};
    // Stores what it receives in seen_ and succeeds. An empty seen_ after a run therefore means
    // that no action was called.
    def.action = [this](Invocation& inv) {
      seen_ = Seen{inv.commandPath(), inv.args(),          inv.string("name"), inv.isSet("name"),
                   inv.rootFlag("token"), inv.strings("tags"), inv.number("score")};
      return Status{};
    };
    return def;
  }

  // The tree is tool > grp (leaf with alias l, inner > deep) and other (solo, needy). Inner specs
  // are completed before they go into their parent, because the parent's list takes copies.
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
    CommandSpec needy = leaf("needy");
    // Required and given a default at once, so the tests can show that the default neither
    // satisfies the requirement nor appears in the help.
    needy.flags.push_back(
        FlagSpec{.name = "course-id", .type = FlagType::Int, .usage = "the course", .defaultValue = "0", .required = true});
    other.children = {leaf("solo"), needy};
    root.children = {grp, other};
    return root;
  }

  Status runArgs(std::vector<std::string> args) {
    // Clears the result of an earlier run, so a run that never reaches an action cannot pass with
    // old values.
    seen_.reset();
    args.insert(args.begin(), "tool");
    std::vector<const char*> argv;
    // The pointers refer to the strings in `args`, which must not change from here until run()
    // returns.
    for (const auto& a : args) argv.push_back(a.c_str());
    spec_ = tree();
    return run(spec_, static_cast<int>(argv.size()), argv.data());
  }

  // Asking for help has to succeed without calling the action, which is checked here for every
  // caller.
  std::string helpOf(std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    auto status = runArgs(std::move(args));
    // Pushes text still held in the stdio buffer into the captured stream before it is read.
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
  // The alias l reports the full name in its path, and the root flag is accepted both before the
  // group and after the leaf.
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
  // The value is empty either way, so isSet is what shows that the flag was given.
  EXPECT_TRUE(seen_->nameSet);
}

// The word after a flag that takes a value is consumed whatever it looks like, even "--" or the
// name of another flag. The first "--" that is not such a value ends flag parsing and is dropped;
// later ones are ordinary arguments.
TEST_F(CommandTree, FlagValuesAndWordsAfterDoubleDashArriveAsTyped) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    std::string name;
  };
  const Case cases[] = {
      // A value spelled like "--flag=" or like a flag is the user's text.
      {{"grp", "leaf", "-n", "--a=", "x"}, {"x"}, "--a="},
      {{"grp", "leaf", "--name", "--a=", "x"}, {"x"}, "--a="},
      {{"grp", "leaf", "--name", "--token", "x"}, {"x"}, "--token"},
      {{"grp", "leaf", "-n", "-5"}, {}, "-5"},
      {{"grp", "leaf", "-n", "=x", "--name", "=y", "z"}, {"z"}, "=y"},
      {{"grp", "leaf", "-n", "=x"}, {}, "=x"},
      {{"grp", "leaf", "-n", "--", "x"}, {"x"}, "--"},
      // After "--" every word is an argument, flags and "--" included.
      {{"grp", "leaf", "--", "-5"}, {"-5"}, ""},
      {{"grp", "leaf", "a", "--name", "v", "--", "--name=", "--", "-h"}, {"a", "--name=", "--", "-h"}, "v"},
      {{"grp", "leaf", "--"}, {}, ""},
  };
  for (const auto& c : cases) {
    auto status = runArgs(c.args);
    ASSERT_TRUE(status) << c.args.back() << ": " << status.error().text;
    ASSERT_TRUE(seen_);
    EXPECT_EQ(seen_->args, c.positional) << c.args.back();
    EXPECT_EQ(seen_->name, c.name) << c.args.back();
  }
  // After "--" the word "leaf" no longer selects a command, and the group takes no arguments, so
  // it is rejected.
  auto onGroup = runArgs({"grp", "--", "leaf"});
  ASSERT_FALSE(onGroup);
  EXPECT_EQ(onGroup.error().text, "The following argument was not expected: leaf");
}

// A value with n commas gives n + 1 pieces, empty ones included: "a,,b" gives three and "," gives
// two. Repeating the flag appends, so "a,b" and then "c" give a, b, c.
TEST_F(CommandTree, CommaListsKeepEveryPiece) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"--tags", "a,b", "--tags", "c"}, {"a", "b", "c"}},
      {{"--tags", "a,"}, {"a", ""}},
      {{"--tags", "a,,b"}, {"a", "", "b"}},
      {{"--tags", ","}, {"", ""}},
      {{"--tags", ""}, {""}},
      {{"--tags="}, {""}},
  };
  for (const auto& [flags, tags] : cases) {
    std::vector<std::string> args = {"grp", "leaf"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto status = runArgs(args);
    ASSERT_TRUE(status) << flags[1] << ": " << status.error().text;
    EXPECT_EQ(seen_->tags, tags) << flags[1];
  }
}

TEST_F(CommandTree, FloatFlagsTakeDecimalNumbersOnly) {
  // A leading minus in "-2" belongs to the value and does not start a flag. 1e-400 is too small
  // for a double and is taken as 0, while 1e400 below is too large and is refused.
  const std::pair<std::string, double> good[] = {{"1.5", 1.5}, {"-2", -2}, {"+.5", 0.5}, {"5.", 5},
                                                  {"1e3", 1000}, {"1E-2", 0.01}, {"1e-400", 0}};
  for (const auto& [text, value] : good) {
    auto status = runArgs({"grp", "leaf", "--score", text});
    ASSERT_TRUE(status) << text << ": " << status.error().text;
    EXPECT_EQ(seen_->score, value) << text;
  }
  ASSERT_TRUE(runArgs({"grp", "leaf"}));
  // With the flag absent, the default text "0.5" from the spec is what the action gets as a
  // number.
  EXPECT_EQ(seen_->score, 0.5);
  // Hexadecimal, nan and infinity are forms that strtod would accept, so the check has to be
  // stricter than a plain call to it. Spaces around a number are refused too.
  for (const char* text : {" 0.5", "0.5 ", "0x1.8", "0x10", "nan", "inf", "-Infinity", "1e400", "", ".", "1e",
                           "1_000", "1.5x", "--1", "e5"}) {
    auto status = runArgs({"grp", "leaf", "--score", text});
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().text, "invalid value \"" + std::string(text) + "\" for flag -score: parse error");
  }
}

TEST_F(CommandTree, HelpMarksRequiredFlagsAndShowsDefaultsOfOptionalOnes) {
  // The needy leaf has both a required flag and one with a default, so one help text shows both
  // forms.
  const std::string help = helpOf({"other", "needy", "--help"});
  EXPECT_NE(help.find("--course-id INT REQUIRED"), std::string::npos) << help;
  // "INT=" would appear if the default "0" of the required flag were printed.
  EXPECT_EQ(help.find("INT="), std::string::npos) << help;
  EXPECT_NE(help.find("--score FLOAT=0.5"), std::string::npos) << help;
  // Leaving the flag out is an error in spite of its default, and the message gives its name
  // without dashes.
  auto missing = runArgs({"other", "needy"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Required flag \"course-id\" not set");
}

// Commands that the line does not name must still be listed with their usage text, although
// nothing on the command line asks for them.
TEST_F(CommandTree, HelpListsEveryCommandOfTheLevelAndTheLeafFlags) {
  const std::string root = helpOf({"--help"});
  EXPECT_NE(root.find("grp"), std::string::npos) << root;
  EXPECT_NE(root.find("second group"), std::string::npos) << root;
  const std::string group = helpOf({"grp", "--help"});
  // The alias is listed next to the name, and a nested group appears beside the leaves.
  for (const char* part : {"Usage: tool grp", "leaf, l", "usage of leaf", "inner", "nested group"})
    EXPECT_NE(group.find(part), std::string::npos) << part << "\n" << group;
  const std::string deep = helpOf({"grp", "inner", "deep", "-h"});
  // The usage line shows the whole path from the root down to the command.
  for (const char* part : {"Usage: tool grp inner deep", "--name", "a name", "<x>"})
    EXPECT_NE(deep.find(part), std::string::npos) << part << "\n" << deep;
  // Help reached through the alias must be identical, so the alias may not appear in place of the
  // name.
  EXPECT_EQ(helpOf({"grp", "l", "--help"}), helpOf({"grp", "leaf", "--help"}));
}

TEST_F(CommandTree, ParserErrorsKeepTheParserText) {
  auto unknownFlag = runArgs({"grp", "leaf", "--bogus"});
  ASSERT_FALSE(unknownFlag);
  // An unknown flag and an unknown command share this wording and differ only in the word that is
  // quoted.
  EXPECT_EQ(unknownFlag.error().text, "The following argument was not expected: --bogus");
  // The root flag stands last with no value after it. The check asks only that the error mentions
  // the flag, not for its exact text.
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
