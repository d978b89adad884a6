// Build-time generator, reading the same command tree the program runs:
//   vantorel-docgen <output-directory>
//     writes the manual pages of the three programs and the shell
//     completion scripts there, the pages dated from SOURCE_DATE_EPOCH
//     (else today);
//   vantorel-docgen --root-help <file>
//     writes what `vantorel-cli --help` prints as C++ string literals, which
//     the program embeds (see main.cpp).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "command/complete.hpp"
#include "command/manual.hpp"
#include "command/root.hpp"
#include "coursefile/schema.hpp"
#include "mcp/manual.hpp"
#include "sandbox/manual.hpp"
#include "support/manpage.hpp"

namespace {

/// The root help exactly as the program's own path prints it.
std::string renderedRootHelp() {
  std::fflush(stdout);
  FILE* capture = std::tmpfile();
  const int saved = ::dup(STDOUT_FILENO);
  if (capture == nullptr || saved < 0 || ::dup2(::fileno(capture), STDOUT_FILENO) < 0) return {};
  const char* const argv[] = {"vantorel-cli", "--help", nullptr};
  const bool ok = vantorel::command::Execute(2, argv).has_value();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  std::rewind(capture);
  for (int c; ok && (c = std::fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(capture);
  return text;
}

/// One literal per line; bytes outside printable ASCII as three-digit octal
/// escapes, which (unlike hexadecimal ones) never run into the next byte.
std::string stringLiterals(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n\"\n\"";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"\n";
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel::command;
  if (argc == 3 && std::string(argv[1]) == "--root-help") {
    const std::string help = renderedRootHelp();
    if (help.empty()) {
      std::fprintf(stderr, "the root help did not render\n");
      return 1;
    }
    return writeFile(argv[2], stringLiterals(help)) ? 0 : 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-directory> | --root-help <file>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string date = vantorel::manpage::sourceDate([](const char* name) -> const char* {
                             return std::getenv(name);
                           }).value_or(vantorel::manpage::isoDate(std::time(nullptr)));
  std::vector<std::pair<std::string, std::string>> files{
      {"vantorel-cli.1", manualPage(rootCommand(), date)},
      {"vantorel-sandbox.1", vantorel::sandbox::manualPage(date)},
      {"vantorel-mcp.1", vantorel::mcp::manualPage(date)}};
  for (const auto& [shell, name] : {std::pair{"bash", "vantorel-cli.bash"}, std::pair{"zsh", "_vantorel-cli"},
                                    std::pair{"fish", "vantorel-cli.fish"}}) {
    files.emplace_back(name, *completionScript(shell));
  }
  files.emplace_back("course.schema.json", vantorel::coursefile::documentJsonSchema().dump(2) + "\n");
  for (const auto& [name, text] : files) {
    if (!writeFile(dir + "/" + name, text)) return 1;
  }
  return 0;
}
