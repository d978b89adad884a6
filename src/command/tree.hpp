#pragma once
// The command tree as data. Every command is a CommandSpec: groups carry
// children, leaves carry flags and an action. The parser (CLI11) only splits
// the command line; flag conversion, required flags and validators are
// checked here, so every failure reads the same way whatever the parser.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace vantorel::command {

enum class FlagType { String, Int, Int64, Float, Bool, IntList, StringList };

/// What a flag's value names, for shell completion and the manual page.
enum class FlagValueKind {
  Text,        ///< free text or a number
  File,        ///< a local file path
  TextOrFile,  ///< text, or "@path" for the content of a file
};

/// The parsed value of one flag (default applied when not given).
struct FlagValue {
  FlagType type = FlagType::String;
  std::string text;                 ///< String
  int64_t integer = 0;              ///< Int, Int64
  double number = 0;                ///< Float
  bool boolean = false;             ///< Bool
  std::vector<int64_t> integers;    ///< IntList
  std::vector<std::string> texts;   ///< StringList
};

struct FlagSpec {
  std::string name;                  ///< long name without dashes: "page-size"
  FlagType type = FlagType::String;
  std::string usage;
  std::string defaultValue;          ///< as text; "" is the zero value
  bool required = false;
  std::vector<std::string> aliases;  ///< one letter: "-n"; longer: "--x"
  bool splitCommas = false;          ///< StringList: "a,b" gives two values
  /// Runs when the flag was given, before the action.
  std::function<Status(const FlagValue&)> validator;
  FlagValueKind valueKind = FlagValueKind::Text;
  /// The values offered to shell completion (the validator still decides).
  std::vector<std::string> choices;
};

/// What an assistant reads about one property of a leaf: a flag (by its
/// long name) or a positional argument (by its name in the argument usage).
struct ArgumentNote {
  std::string_view name;
  std::string_view text;
};

/// What an assistant reads about a leaf (the MCP tool's description): what
/// it does, what its result holds and where its inputs come from. Help,
/// completion and the manual's synopsis never show it. Views of static
/// text, so building the tree costs nothing for them.
struct AssistantNotes {
  std::string_view summary;
  std::span<const ArgumentNote> arguments;
};

/// The notes of one leaf of a group, by its path below the group
/// ("list", "condition create").
struct LeafNotes {
  std::string_view path;
  AssistantNotes notes;
};

class Invocation;
using Action = std::function<Status(Invocation&)>;

struct CommandSpec {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string argsUsage;  ///< e.g. "<course_id>"
  std::string description;  ///< longer help text (root only)
  std::vector<FlagSpec> flags;
  Action action;          ///< empty for groups
  std::vector<CommandSpec> children;
  std::string version;    ///< root only: printed by --version
  std::string footer;     ///< root only: shown in its help after the description
  AssistantNotes notes;   ///< leaves: for assistants only
};

/// `commands` with the notes of `table` attached to the leaves it names.
std::vector<CommandSpec> withNotes(std::span<const LeafNotes> table, std::vector<CommandSpec> commands);

/// What an action sees of the running command: positional arguments, parsed
/// flags (its own and the root's) and its place in the tree.
class Invocation {
 public:
  Invocation(std::vector<std::string> path, std::string argsUsage, std::vector<std::string> args,
             std::map<std::string, FlagValue> flags, std::map<std::string, bool> given,
             std::map<std::string, std::string> rootFlags);

  const std::vector<std::string>& args() const { return args_; }
  /// "course get <course_id>": the command path below the root and its
  /// argument usage, as shown in argument-count errors.
  std::string usageLine() const;
  /// The command path below the root joined by spaces: "course get".
  std::string commandPath() const;

  bool isSet(std::string_view flag) const;
  const FlagValue& flag(std::string_view name) const;
  const std::string& string(std::string_view name) const { return flag(name).text; }
  int64_t integer(std::string_view name) const { return flag(name).integer; }
  double number(std::string_view name) const { return flag(name).number; }
  bool boolean(std::string_view name) const { return flag(name).boolean; }
  const std::vector<int64_t>& integers(std::string_view name) const { return flag(name).integers; }
  const std::vector<std::string>& strings(std::string_view name) const { return flag(name).texts; }

  /// A global flag of the root command ("jwt-token", "tenant-uuid").
  std::string rootFlag(std::string_view name) const;

 private:
  std::vector<std::string> path_;
  std::string argsUsage_;
  std::vector<std::string> args_;
  std::map<std::string, FlagValue, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> given_;
  std::map<std::string, std::string, std::less<>> rootFlags_;
};

/// Parses `argv` against the tree rooted at `root` and runs the selected
/// leaf. Help (explicit, or a group without a sub-command) is printed to
/// stdout and succeeds. Parser errors come back as one error.
Status run(const CommandSpec& root, int argc, const char* const* argv);

/// The commands that `words` (the arguments after the program name) select,
/// from the root down, read the way run() reads them.
std::vector<const CommandSpec*> selectCommands(const CommandSpec& root, const std::vector<std::string>& words);

/// The flag that `word` ("--name", "-n", without "=value") names on the
/// commands of `path`, the nearest command first; null when none does.
const FlagSpec* findFlagOn(const std::vector<const CommandSpec*>& path, std::string_view word);

}  // namespace vantorel::command
