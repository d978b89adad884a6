/*
 * Runs the commands that live outside the command tree. runBuiltin looks at the first word: the
 * completion callback is handled directly, other names are looked up in a table built once, and an
 * unknown name yields nullopt so the caller can go on to the tree. The help command does not
 * format tree help itself but runs the tree again with --help appended. The same table answers the
 * name lookups.
 */
#include "command/builtin.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/complete.hpp"
#include "coursefile/commands.hpp"
#include "output/output.hpp"

namespace vantorel::command {
namespace {

Status print(const std::string& text) { return output::outWriter()(text); }

bool isHelpFlag(std::string_view word) { return word == "-h" || word == "--help"; }

bool asksHelp(const std::vector<std::string>& words) { return std::any_of(words.begin(), words.end(), isHelpFlag); }

// `name` must be in the table, because the lookup result is dereferenced directly. Callers pass a
// fixed built-in name or one they have just looked up.
Status showHelp(std::string_view name) { return print(findBuiltin(name)->help); }

/// "help a b" shows what "a b --help" shows, once every word names a
/// command under the one before it; "help" alone or with a help flag, and
/// "help <built-in>", show the built-in's own help.
Status help(const CommandSpec& root, const char* program, const std::vector<std::string>& given) {
  std::vector<std::string> words;
  std::copy_if(given.begin(), given.end(), std::back_inserter(words), [](const auto& w) { return !isHelpFlag(w); });
  // Only help flags were given, as in "help --help". A bare "help" passes this test and goes on to
  // print the root's help.
  if (words.empty() && !given.empty()) return showHelp("help");
  if (words.size() == 1 && findBuiltin(words.front()) != nullptr) return showHelp(words.front());
  const auto chain = selectCommands(root, words);
  // The chain starts with the root, so a full match has one entry more than there are words. For
  // "help a x" where only `a` exists, the chain has 2 entries instead of 3; words[1], "x", is
  // reported as unknown under the root name followed by "a".
  if (chain.size() != words.size() + 1) {
    std::string parent = root.name;
    for (std::size_t i = 1; i < chain.size(); ++i) parent += " " + chain[i]->name;
    return fail(fmt::format("unknown command \"{}\" for \"{}\"", words[chain.size() - 1], parent));
  }
  // The pointers borrow from `words`, which must stay unchanged until `run` returns. There is no
  // terminating null entry, so the count passed along marks the end.
  std::vector<const char*> argv{program};
  for (const auto& word : words) argv.push_back(word.c_str());
  argv.push_back("--help");
  return run(root, static_cast<int>(argv.size()), argv.data());
}

Status completion(const CommandSpec&, const char*, const std::vector<std::string>& words) {
  // Tested before the word count, so "completion bash --help" prints help instead of the usage
  // error.
  if (asksHelp(words)) return showHelp("completion");
  if (words.size() != 1) return fail("usage: vantorel-cli completion bash|zsh|fish");
  auto script = completionScript(words.front());
  if (!script) return std::unexpected(script.error());
  return print(*script);
}

BuiltinCommand builtin(const char* name, const char* usage, const char* argsUsage, std::string helpText,
                       decltype(BuiltinCommand::run) run) {
  BuiltinCommand command;
  command.declaration.name = name;
  command.declaration.usage = usage;
  command.declaration.argsUsage = argsUsage;
  command.help = std::move(helpText);
  command.run = std::move(run);
  return command;
}

std::vector<BuiltinCommand> makeBuiltins() {
  std::vector<BuiltinCommand> list;
  list.push_back(builtin("help", "Help about any command", "[command...]",
                         "Help about any command: \"vantorel-cli help <command>...\" prints the same text as\n"
                         "\"vantorel-cli <command>... --help\"; alone it prints the root help.\n"
                         "\n"
                         "Usage: vantorel-cli help [command...]\n",
                         help));
  BuiltinCommand completionCommand = builtin(
      "completion", "Print the completion script for bash, zsh or fish", "bash|zsh|fish",
      "Print the completion script for bash, zsh or fish. Installed packages put the\n"
      "scripts where the shells look for them; to load one by hand:\n"
      "\n"
      "  source <(vantorel-cli completion bash)                      # bash\n"
      "  vantorel-cli completion zsh > \"${fpath[1]}/_vantorel-cli\"   # zsh, then restart it\n"
      "  vantorel-cli completion fish | source                       # fish\n"
      "\n"
      "Usage: vantorel-cli completion bash|zsh|fish\n",
      completion);
  // The choices come from the completion code's own shell list, so a shell added there is offered
  // here as well.
  for (std::string_view shell : completionShells()) completionCommand.argumentChoices.emplace_back(shell);
  list.push_back(std::move(completionCommand));
  for (auto& command : coursefile::commands()) list.push_back(std::move(command));
  return list;
}

}  // namespace

const std::vector<BuiltinCommand>& builtinCommands() {
  // Built on first use and never changed afterwards, so pointers from findBuiltin stay valid.
  // Nothing called while building the table may ask for it, since that would re-enter the static's
  // initialization.
  static const std::vector<BuiltinCommand> list = makeBuiltins();
  return list;
}

const BuiltinCommand* findBuiltin(std::string_view name) {
  for (const auto& builtin : builtinCommands()) {
    if (builtin.declaration.name == name) return &builtin;
  }
  return nullptr;
}

// "__complete" is tested by name because it has no table entry, which also keeps it out of
// listings.
bool isBuiltin(std::string_view word) { return word == "__complete" || findBuiltin(word) != nullptr; }

// nullopt means no built-in was named; a failed Status means one ran and failed. Callers must keep
// the two apart.
std::optional<Status> runBuiltin(const CommandSpec& root, int argc, const char* const* argv) {
  if (argc < 2) return std::nullopt;
  const std::string name = argv[1];
  // With argc 2 both iterators are equal and the list is empty.
  const std::vector<std::string> words(argv + 2, argv + argc);
  if (name == "__complete") return print(completions(root, words));
  if (const BuiltinCommand* builtin = findBuiltin(name)) return builtin->run(root, argv[0], words);
  return std::nullopt;
}

}  // namespace vantorel::command
