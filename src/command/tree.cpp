#include "command/tree.hpp"

#include <cstdio>
#include <algorithm>
#include <deque>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "output/output.hpp"
#include "support/gofmt.hpp"

namespace vantorel::command {

Invocation::Invocation(std::vector<std::string> path, std::string argsUsage, std::vector<std::string> args,
                       std::map<std::string, FlagValue> flags, std::map<std::string, bool> given,
                       std::map<std::string, std::string> rootFlags)
    : path_(std::move(path)),
      argsUsage_(std::move(argsUsage)),
      args_(std::move(args)),
      flags_(flags.begin(), flags.end()),
      given_(given.begin(), given.end()),
      rootFlags_(rootFlags.begin(), rootFlags.end()) {}

std::string Invocation::commandPath() const {
  std::string out;
  for (const auto& part : path_) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::string Invocation::usageLine() const {
  std::string line = commandPath();
  if (!argsUsage_.empty()) line += " " + argsUsage_;
  return line;
}

bool Invocation::isSet(std::string_view flag) const {
  auto it = given_.find(flag);
  return it != given_.end() && it->second;
}

const FlagValue& Invocation::flag(std::string_view name) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // A lookup of an undeclared flag is a programming error in a command
    // table; failing loudly here beats silently reading a zero value.
    std::fprintf(stderr, "internal error: command %s has no flag --%.*s\n", commandPath().c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return it->second;
}

std::string Invocation::rootFlag(std::string_view name) const {
  auto it = rootFlags_.find(name);
  return it == rootFlags_.end() ? std::string{} : it->second;
}

namespace {

// Raw parser output for one flag; converted once the leaf is known.
struct FlagSlot {
  const FlagSpec* def = nullptr;
  std::string text;
  std::vector<std::string> texts;
  bool boolean = false;
  CLI::Option* option = nullptr;
};

struct Node {
  const CommandSpec* def = nullptr;
  CLI::App* app = nullptr;
  std::vector<std::string> path;
  std::vector<std::string> args;
  std::deque<FlagSlot> slots;  // deque: the parser keeps pointers into it
  std::vector<Node*> children;
  bool complete = false;  // flags, positionals and sub-commands added
};

std::string optionNames(const FlagSpec& flag) {
  std::string names = "--" + flag.name;
  for (const auto& alias : flag.aliases) names += "," + alias;
  return names;
}

Result<FlagValue> convert(const FlagSpec& def, const std::string& text, const std::vector<std::string>& texts,
                          bool boolean) {
  FlagValue value;
  value.type = def.type;
  // Every comma splits, so an empty piece reaches the command's own checks
  // instead of vanishing ("a,,b", "a,", ",").
  std::vector<std::string> pieces;
  for (const auto& item : texts) {
    if (!def.splitCommas) {
      pieces.push_back(item);
      continue;
    }
    for (std::size_t start = 0;;) {
      const std::size_t comma = item.find(',', start);
      pieces.push_back(item.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  auto invalid = [&](const std::string& given) {
    return fail(fmt::format("invalid value {} for flag -{}: parse error", gofmt::quote(given), def.name));
  };
  switch (def.type) {
    case FlagType::String:
      value.text = text;
      break;
    case FlagType::Bool:
      value.boolean = boolean;
      break;
    case FlagType::Int:
    case FlagType::Int64: {
      auto parsed = gofmt::parseInt64(text);
      if (!parsed) return invalid(text);
      value.integer = *parsed;
      break;
    }
    case FlagType::Float: {
      auto parsed = gofmt::parseDecimalFloat(text);
      if (!parsed) return invalid(text);
      value.number = *parsed;
      break;
    }
    case FlagType::IntList:
      for (const auto& item : pieces) {
        auto parsed = gofmt::parseInt64(item);
        if (!parsed) return invalid(item);
        value.integers.push_back(*parsed);
      }
      break;
    case FlagType::StringList:
      value.texts = std::move(pieces);
      break;
  }
  return value;
}

void addFlag(CLI::App* app, FlagSlot& slot) {
  const FlagSpec& def = *slot.def;
  const std::string names = optionNames(def);
  CLI::Option* opt = nullptr;
  switch (def.type) {
    case FlagType::Bool:
      slot.boolean = def.defaultValue == "true";
      opt = app->add_flag(names, slot.boolean, def.usage);
      if (!def.defaultValue.empty() && !def.required) opt->default_str(def.defaultValue);
      break;
    case FlagType::IntList:
    case FlagType::StringList:
      opt = app->add_option(names, slot.texts, def.usage);
      opt->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      opt->type_name(def.type == FlagType::IntList ? "INT" : "TEXT");
      break;
    default:
      slot.text = def.defaultValue;
      opt = app->add_option(names, slot.text, def.usage);
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      if (!def.defaultValue.empty() && !def.required) opt->default_str(def.defaultValue);
      opt->type_name(def.type == FlagType::String  ? "TEXT"
                     : def.type == FlagType::Float ? "FLOAT"
                                                     : "INT");
      break;
  }
  // Required flags are checked after parsing (one error text for all of
  // them), so the parser does not know them; help marks them here.
  if (def.required) {
    const std::string type = opt->get_type_name();
    opt->option_text(type.empty() ? "REQUIRED" : type + " REQUIRED");
  }
  slot.option = opt;
}

bool names(const CommandSpec& def, std::string_view word) {
  return def.name == word || std::find(def.aliases.begin(), def.aliases.end(), word) != def.aliases.end();
}

const FlagSpec* findFlag(const CommandSpec& def, std::string_view name, bool shortName) {
  for (const auto& flag : def.flags) {
    if (!shortName && flag.name == name) return &flag;
    for (const auto& alias : flag.aliases) {
      const bool aliasShort = alias.size() == 2;
      if (aliasShort == shortName && std::string_view(alias).substr(aliasShort ? 1 : 2) == name) return &flag;
    }
  }
  return nullptr;
}

/// Whether `word`, a flag of one of the commands in `path`, takes the next
/// word as its value.
bool takesNextWord(const std::vector<const CommandSpec*>& path, std::string_view word) {
  const bool shortName = !word.starts_with("--");
  std::string_view name = word.substr(shortName ? 1 : 2);
  if (name.find('=') != std::string_view::npos) return false;
  if (shortName && name.size() != 1) return false;  // "-n5": value attached
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (const FlagSpec* flag = findFlag(**it, name, shortName)) return flag->type != FlagType::Bool;
  }
  return false;
}

/// The commands the command line selects, from the root down. Like the
/// usual Unix command shells, sub-command names are looked for only until
/// the first word that is neither a flag, a flag's value nor a sub-command
/// of the command reached so far: every later word is an argument, even one
/// spelled like a command elsewhere in the tree ("course get list").
std::vector<const CommandSpec*> selectedPath(const CommandSpec& root, const std::vector<std::string>& args) {
  std::vector<const CommandSpec*> path{&root};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.size() > 1 && word.front() == '-') {
      if (takesNextWord(path, word)) ++i;
      continue;
    }
    const auto& children = path.back()->children;
    auto child = std::find_if(children.begin(), children.end(),
                              [&](const CommandSpec& c) { return names(c, word); });
    if (child == children.end()) break;
    path.push_back(&*child);
  }
  return path;
}

/// Adds the node's own flags and, for a leaf, its positional arguments.
void addOwn(Node& node) {
  const CommandSpec& def = *node.def;
  node.complete = true;
  for (const auto& flag : def.flags) {
    node.slots.push_back(FlagSlot{&flag});
    addFlag(node.app, node.slots.back());
  }
  if (def.action) {
    // Positional arguments are collected as they come and counted by the
    // action; help shows them through the argument usage instead.
    auto* positional = node.app->add_option("args", node.args);
    positional->expected(0, -1)->group("");
    if (!def.argsUsage.empty()) node.app->footer("Arguments: " + def.argsUsage + "\n");
  }
}

Node& addChild(Node& node, std::deque<Node>& arena, const CommandSpec& child) {
  CLI::App* sub = node.app->add_subcommand(child.name, child.usage);
  for (const auto& alias : child.aliases) sub->alias(alias);
  sub->fallthrough();
  arena.push_back(Node{&child, sub, node.path});
  Node& childNode = arena.back();
  childNode.path.push_back(child.name);
  node.children.push_back(&childNode);
  return childNode;
}

/// Adds the node's flags, positional arguments and sub-commands; with
/// `wholeSubtree` false the sub-commands stay bare entries (name, aliases,
/// usage): enough for the help listing, and marked incomplete should the
/// parser enter one.
void build(Node& node, std::deque<Node>& arena, bool wholeSubtree) {
  addOwn(node);
  for (const auto& child : node.def->children) {
    Node& childNode = addChild(node, arena, child);
    if (wholeSubtree) build(childNode, arena, true);
  }
}

/// The parser and the command nodes it fills.
struct Tree {
  CLI::App app;
  std::deque<Node> arena;

  /// Commands above the end of `path` get only their flags and the next
  /// command of the path, so no later word can be taken for one of their
  /// other sub-commands; the last command is built with its sub-commands
  /// (bare, or with their whole subtree).
  Tree(const std::vector<const CommandSpec*>& path, bool wholeSubtree)
      : app(path.front()->usage, path.front()->name) {
    arena.push_back(Node{path.front(), &app, {}});
    Node* node = &arena.front();
    for (std::size_t i = 1; i < path.size(); ++i) {
      addOwn(*node);
      node = &addChild(*node, arena, *path[i]);
    }
    build(*node, arena, wholeSubtree);
    // Set after the sub-commands exist so they do not inherit it.
    if (!path.front()->description.empty()) app.footer(path.front()->description + path.front()->footer);
    if (!path.front()->version.empty()) app.set_version_flag("--version", path.front()->version);
  }
  Node& root() { return arena.front(); }

  /// Whether the parser stayed within fully built commands.
  bool parsedOnlyComplete() const {
    return std::all_of(arena.begin(), arena.end(), [](const Node& n) { return n.complete || !n.app->parsed(); });
  }
};

enum class Parsed { Ok, Help, Version };

/// Parses `args` (in CLI11's reversed order; consumed).
Result<Parsed> parse(CLI::App& app, std::vector<std::string>& args) {
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    return Parsed::Help;
  } catch (const CLI::CallForAllHelp&) {
    return Parsed::Help;
  } catch (const CLI::CallForVersion&) {
    return Parsed::Version;
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }
  return Parsed::Ok;
}

/// Prints the help of the deepest command the parser entered; asked of the
/// root, CLI11 descends to it and names the whole command path. Help that
/// cannot be written fails like any other output.
Status printHelp(const CLI::App& root) { return output::outWriter()(root.help()); }

}  // namespace

Status run(const CommandSpec& root, int argc, const char* const* argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto path = selectedPath(root, args);

  // After a bare "--" every word is a positional argument of the selected
  // command. CLI11 hands such words to the enclosing commands instead, so
  // they are kept away from it and added to the leaf's arguments later.
  std::vector<std::string> trailing;
  // CLI11 reads "--flag=" as a flag without its value; the user meant an
  // empty value, so pass it as a separate empty argument. Only a word in
  // flag position is rewritten: the value of the flag before it is the
  // user's text, whatever it looks like.
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string& arg = args[i];
    if (arg == "--") {
      trailing.assign(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                      std::make_move_iterator(args.end()));
      break;
    }
    if (arg.size() > 1 && arg.front() == '-' && takesNextWord(path, arg) && i + 1 < args.size()) {
      // Attached ("--name=value", "-nvalue") so that CLI11 cannot take a
      // value spelled like a flag or like "--" for one.
      std::string& value = args[++i];
      if (value.empty()) {
        words.push_back(std::move(arg));
        words.emplace_back();
      } else {
        words.push_back(arg + (arg.starts_with("--") ? "=" : "") + value);
      }
    } else if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' && arg.find('=') == arg.size() - 1) {
      words.push_back(arg.substr(0, arg.size() - 1));
      words.emplace_back();
    } else {
      words.push_back(std::move(arg));
    }
  }
  args = std::move(words);
  // CLI11 takes the arguments in reverse order.
  std::reverse(args.begin(), args.end());

  // Building all ~100 commands in CLI11 costs more than the rest of a local
  // command, so build only the selected path. Should the parser leave the
  // built part (a sub-command word after an argument of a group), or end in
  // an error whose text might differ, parse again with the whole subtree of
  // the path's last command built.
  auto tree = std::make_unique<Tree>(path, false);
  std::vector<std::string> pending = args;
  Result<Parsed> parsed = parse(tree->app, pending);
  if (!parsed || !tree->parsedOnlyComplete()) {
    tree = std::make_unique<Tree>(path, true);
    pending = args;
    parsed = parse(tree->app, pending);
  }
  if (!parsed) return std::unexpected(parsed.error());
  if (*parsed == Parsed::Help) return printHelp(tree->app);
  if (*parsed == Parsed::Version) return output::outWriter()(root.name + " " + root.version + "\n");

  Node& rootNode = tree->root();
  Node* selected = &rootNode;
  for (bool descended = true; descended;) {
    descended = false;
    for (Node* child : selected->children) {
      if (child->app->parsed()) {
        selected = child;
        descended = true;
        break;
      }
    }
  }
  if (!selected->def->action) {
    if (!trailing.empty()) return fail(CLI::ExtrasError({trailing.rbegin(), trailing.rend()}).what());
    return printHelp(tree->app);
  }
  selected->args.insert(selected->args.end(), trailing.begin(), trailing.end());

  std::map<std::string, std::string> rootFlags;
  for (const auto& slot : rootNode.slots) rootFlags[slot.def->name] = slot.text;

  std::map<std::string, FlagValue> values;
  std::map<std::string, bool> given;
  std::vector<std::string> missing;
  for (const auto& slot : selected->slots) {
    const FlagSpec& def = *slot.def;
    const bool appeared = slot.option->count() > 0;
    given[def.name] = appeared;
    if (def.required && !appeared) missing.push_back(def.name);
    auto value = convert(def, slot.text, slot.texts, slot.boolean);
    if (!value) return std::unexpected(value.error());
    values[def.name] = std::move(*value);
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
    return fail(fmt::format("Required flag{} \"{}\" not set", missing.size() > 1 ? "s" : "", list));
  }
  for (const auto& slot : selected->slots) {
    if (slot.def->validator && given[slot.def->name]) {
      if (auto ok = slot.def->validator(values[slot.def->name]); !ok) return ok;
    }
  }

  Invocation invocation(selected->path, selected->def->argsUsage, selected->args, std::move(values),
                        std::move(given), std::move(rootFlags));
  return selected->def->action(invocation);
}

std::vector<const CommandSpec*> selectCommands(const CommandSpec& root, const std::vector<std::string>& words) {
  return selectedPath(root, words);
}

const FlagSpec* findFlagOn(const std::vector<const CommandSpec*>& path, std::string_view word) {
  const bool shortName = !word.starts_with("--");
  const std::string_view name = word.substr(shortName ? 1 : 2);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (const FlagSpec* flag = findFlag(**it, name, shortName)) return flag;
  }
  return nullptr;
}

namespace {

void attachNotes(std::span<const LeafNotes> table, std::string& path, std::vector<CommandSpec>& commands) {
  for (CommandSpec& def : commands) {
    const std::size_t before = path.size();
    path += (path.empty() ? "" : " ") + def.name;
    if (def.children.empty()) {
      for (const LeafNotes& entry : table) {
        if (entry.path == path) def.notes = entry.notes;
      }
    } else {
      attachNotes(table, path, def.children);
    }
    path.resize(before);
  }
}

}  // namespace

std::vector<CommandSpec> withNotes(std::span<const LeafNotes> table, std::vector<CommandSpec> commands) {
  std::string path;
  attachNotes(table, path, commands);
  return commands;
}

}  // namespace vantorel::command
