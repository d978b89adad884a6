#pragma once
// Start-up switches for diagnosis, read from the environment:
// VANTOREL_DEBUG=api (or 1, or true) traces every request on stderr
// (secrets masked);
// a terminal on stderr gets a progress line during uploads unless
// VANTOREL_NO_PROGRESS is set (to anything but "" or "0").
namespace vantorel::command {

/// Call once, before the command runs.
void setUpDiagnostics();

}  // namespace vantorel::command
