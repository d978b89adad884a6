#include <csignal>

#include "command/diagnostics.hpp"
#include "command/root.hpp"
#include "output/output.hpp"

int main(int argc, char** argv) {
  // A closed stdout must turn into an error line, not a silent SIGPIPE death.
  std::signal(SIGPIPE, SIG_IGN);
  vantorel::command::setUpDiagnostics();
  auto result = vantorel::command::Execute(argc, argv);
  if (!result) vantorel::output::FailErr(result.error());
  vantorel::output::exitProcess(0);
}
