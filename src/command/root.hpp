#pragma once
// The root command, the client resolver and the shapes most leaves share.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "command/args.hpp"
#include "command/tree.hpp"

namespace vantorel::command {

/// Runs the program's command tree over the process arguments.
Status Execute(int argc, const char* const* argv);

/// The whole tree (built once per call; cheap, no I/O). With `onlyGroup`
/// set, the root holds that top-level group alone: enough to parse and run
/// a command line that names it, since later words are never taken for
/// another group.
CommandSpec rootCommand(std::string_view onlyGroup = {});

/// The top-level group a command line names: its first word, after the
/// root's value flags, when that word is a group's name; empty otherwise
/// (no group, a built-in such as "help", another flag or "--" first).
std::string_view namedGroup(int argc, const char* const* argv);

/// The root with every group by name and usage but none of their commands:
/// enough for the root's own help, --version and errors at the root.
CommandSpec bareRootCommand();

/// Whether a command line that names no group still needs the groups'
/// commands: a built-in ("help", "completion", "__complete") reads the tree,
/// and a group's name anywhere may yet be entered ("--help course").
bool needsGroupCommands(int argc, const char* const* argv);

using ClientPtr = std::shared_ptr<const api::Client>;
using ClientResolver = std::function<Result<ClientPtr>(const Invocation&)>;
/// Replaceable: every action that talks to the platform calls this once.
ClientResolver& resolveClient();
/// Merges environment, credentials file and the root's global flags.
Result<ClientPtr> defaultResolveClient(const Invocation& invocation);

// ---- building blocks for command tables -----------------------------------

FlagSpec stringFlag(std::string name, std::string usage, std::string defaultValue = "");
FlagSpec intFlag(std::string name, std::string usage, std::string defaultValue = "0");
FlagSpec int64Flag(std::string name, std::string usage, std::string defaultValue = "0");
FlagSpec floatFlag(std::string name, std::string usage, std::string defaultValue = "0");
FlagSpec boolFlag(std::string name, std::string usage, bool defaultValue = false);
FlagSpec intListFlag(std::string name, std::string usage);
FlagSpec stringListFlag(std::string name, std::string usage, bool splitCommas = false);
/// Modifiers for the flags above.
FlagSpec required(FlagSpec flag);
FlagSpec alias(FlagSpec flag, std::string alias);
/// The value is a local file path: completion offers file names.
FlagSpec filePath(FlagSpec flag);
/// The value is text or "@path" (read with resolveContent).
FlagSpec textOrFile(FlagSpec flag);
/// The values completion offers for the flag (its validator still decides).
FlagSpec choices(FlagSpec flag, std::vector<std::string> values);

/// A leaf with its own action (no client resolver involved).
CommandSpec leaf(std::string name, std::string usage, std::vector<FlagSpec> flags, Action action);

/// A group of commands.
CommandSpec group(std::string name, std::string usage, std::vector<CommandSpec> children,
                  std::vector<std::string> aliases = {});

/// Identifiers parsed from the positional arguments, in order.
using Ids = std::vector<int64_t>;
/// The work of a one-call leaf: given the client, the parsed identifiers and
/// the invocation, read the flags and call the platform.
using PlatformCall = std::function<Result<api::RawJson>(const api::Client&, const Ids&, const Invocation&)>;

/// The most common leaf: require exactly one argument per entry of `idNames`
/// (none: arguments are not checked), resolve the client, parse the ids,
/// run `call` and print its data. `argsUsage` defaults to "<id1> <id2>".
CommandSpec platformLeaf(std::string name, std::string usage, std::vector<std::string> idNames,
                         std::vector<FlagSpec> flags, PlatformCall call, std::vector<std::string> aliases = {});

/// For leaves with more steps: count check, client, ids; then `body`.
using PlatformAction = std::function<Status(const api::Client&, const Ids&, const Invocation&)>;
CommandSpec platformAction(std::string name, std::string usage, std::vector<std::string> idNames,
                           std::vector<FlagSpec> flags, PlatformAction body, std::vector<std::string> aliases = {});

/// Prints the data of a successful call or ends the run with its error.
void printOrFail(const Result<api::RawJson>& result);

}  // namespace vantorel::command
