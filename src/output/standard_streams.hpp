#pragma once
// Descriptors 0, 1 and 2 held from the first instruction on.
namespace vantorel::output {

/// Puts a stand-in on each of the standard descriptors that the process
/// was started without (`vantorel-cli ... >&-`), so that nothing opened
/// later, such as a connection's socket, takes its number and receives
/// what was meant for the stream. The stand-in is open for the other
/// direction, so a write to stdout or stderr, or a read from stdin, still
/// fails as on a closed descriptor ("bad file descriptor"). Call first in
/// main, before anything opens a file.
void holdStandardStreams();

}  // namespace vantorel::output
