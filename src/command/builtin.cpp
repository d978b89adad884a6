#include "command/builtin.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/complete.hpp"
#include "command/extra.hpp"
#include "output/output.hpp"

namespace vantorel::command {
namespace {

Status print(const std::string& text) { return output::outWriter()(text); }

/// "help a b" shows what "a b --help" shows, once every word names a
/// command under the one before it.
Status help(const CommandSpec& root, const char* program, const std::vector<std::string>& words) {
  const auto chain = selectCommands(root, words);
  if (chain.size() != words.size() + 1) {
    std::string parent = root.name;
    for (std::size_t i = 1; i < chain.size(); ++i) parent += " " + chain[i]->name;
    return fail(fmt::format("unknown command \"{}\" for \"{}\"", words[chain.size() - 1], parent));
  }
  std::vector<const char*> argv{program};
  for (const auto& word : words) argv.push_back(word.c_str());
  argv.push_back("--help");
  return run(root, static_cast<int>(argv.size()), argv.data());
}

Status completion(const std::vector<std::string>& words) {
  if (words.size() != 1) return fail("usage: vantorel-cli completion bash|zsh|fish");
  auto script = completionScript(words.front());
  if (!script) return std::unexpected(script.error());
  return print(*script);
}

}  // namespace

bool isBuiltin(std::string_view word) { return word == "help" || word == "completion" || word == "__complete"; }

std::optional<Status> runBuiltin(const CommandSpec& root, int argc, const char* const* argv) {
  if (argc < 2) return std::nullopt;
  const std::string name = argv[1];
  const std::vector<std::string> words(argv + 2, argv + argc);
  if (const CommandSpec* extra = name == "help" && !words.empty() ? findExtraCommand(words.front()) : nullptr) {
    return help(extraRoot(root, *extra), argv[0], words);
  }
  if (name == "help") return help(root, argv[0], words);
  if (name == "completion") return completion(words);
  if (name == "__complete") return print(completions(root, words));
  if (const CommandSpec* extra = findExtraCommand(name)) return run(extraRoot(root, *extra), argc, argv);
  return std::nullopt;
}

}  // namespace vantorel::command
