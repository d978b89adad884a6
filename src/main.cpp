#include <csignal>
#include <string_view>

#include "command/diagnostics.hpp"
#include "command/root.hpp"
#include "output/output.hpp"
#include "output/standard_streams.hpp"

namespace {

// The root's help, rendered at build time through this program's own command
// tree (vantorel-docgen --root-help): the bare `vantorel-cli`, `-h` or
// `--help` a person types first costs no tree, parser or exception.
constexpr char kRootHelp[] =
#include "root_help.inc"
    ;

bool asksRootHelp(int argc, char** argv) {
  if (argc == 1) return true;
  const std::string_view word = argc == 2 ? argv[1] : "";
  return word == "--help" || word == "-h";
}

}  // namespace

int main(int argc, char** argv) {
  vantorel::output::holdStandardStreams();
  // A closed stdout must turn into an error line, not a silent SIGPIPE death.
  std::signal(SIGPIPE, SIG_IGN);
  if (asksRootHelp(argc, argv)) {
    if (auto written = vantorel::output::outWriter()(std::string_view(kRootHelp, sizeof kRootHelp - 1)); !written)
      vantorel::output::FailErr(written.error());
    vantorel::output::exitProcess(0);
  }
  vantorel::command::setUpDiagnostics();
  auto result = vantorel::command::Execute(argc, argv);
  if (!result) vantorel::output::FailErr(result.error());
  vantorel::output::exitProcess(0);
}
