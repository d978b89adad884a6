/*
 * Flattens the command tree into a list of entries, each with its path and effective flags, and
 * renders flag names and value placeholders as text. allEntries keeps the current root-to-command
 * chain while it descends and hands it to entryOf at each node. The entries hold raw pointers into
 * the tree, so the tree must outlive them and stay unmoved.
 */
#include "command/reference.hpp"

#include <algorithm>
#include <functional>

namespace vantorel::command {

// `chain` must not be empty. Its first element, the root, adds nothing to the path, so the root's
// own entry has an empty path.
CommandEntry entryOf(const std::vector<const CommandSpec*>& chain) {
  CommandEntry entry;
  entry.def = chain.back();
  for (std::size_t i = 1; i < chain.size(); ++i) entry.path.push_back(chain[i]->name);
  auto taken = [&](const std::string& name) {
    return std::any_of(entry.flags.begin(), entry.flags.end(), [&](const FlagSpec* f) { return f->name == name; });
  };
  // Walking from the command up to the root lets the nearest definition of a flag name win.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const auto& flag : (*it)->flags) {
      if (!taken(flag.name)) entry.flags.push_back(&flag);
    }
    if (it == chain.rbegin()) entry.ownFlags = entry.flags.size();
  }
  return entry;
}

std::vector<CommandEntry> allEntries(const CommandSpec& root) {
  std::vector<CommandEntry> entries;
  std::vector<const CommandSpec*> chain;
  std::function<void(const CommandSpec&)> visit = [&](const CommandSpec& def) {
    chain.push_back(&def);
    entries.push_back(entryOf(chain));
    for (const auto& child : def.children) visit(child);
    chain.pop_back();
  };
  visit(root);
  return entries;
}

std::string valueName(const FlagSpec& flag) {
  // A file-like value kind takes precedence; plain text falls through to the type.
  switch (flag.valueKind) {
    case FlagValueKind::File:
      return flag.type == FlagType::StringList ? "files" : "file";
    case FlagValueKind::TextOrFile:
      return "text|@file";
    case FlagValueKind::Text:
      break;
  }
  switch (flag.type) {
    case FlagType::String:
      return "string";
    case FlagType::Int:
      return "int";
    case FlagType::Int64:
      return "int64";
    case FlagType::Float:
      return "float";
    case FlagType::Bool:
      return "";
    case FlagType::IntList:
      return "ints";
    case FlagType::StringList:
      return "strings";
  }
  return "";
}

std::string flagNames(const FlagSpec& flag) {
  std::string names = "--" + flag.name;
  for (const auto& alias : flag.aliases) names += ", " + alias;
  return names;
}

}  // namespace vantorel::command
