// Build-time generator: writes the manual page and the shell completion
// scripts, all read from the same command tree the program runs, into the
// directory given as the only argument.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "command/complete.hpp"
#include "command/manual.hpp"
#include "command/root.hpp"

int main(int argc, char** argv) {
  using namespace vantorel::command;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::pair<std::string, std::string>> files{{"vantorel-cli.1", manualPage(rootCommand())}};
  for (const auto& [shell, name] : {std::pair{"bash", "vantorel-cli.bash"}, std::pair{"zsh", "_vantorel-cli"},
                                    std::pair{"fish", "vantorel-cli.fish"}}) {
    files.emplace_back(name, *completionScript(shell));
  }
  for (const auto& [name, text] : files) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
