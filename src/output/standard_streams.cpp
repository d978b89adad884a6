#include "output/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vantorel::output {
namespace {

/// A descriptor open only for the direction `fd` is never used in:
/// /dev/null, or the matching end of a pipe where there is no /dev/null.
int standIn(int fd) {
  const bool input = fd == STDIN_FILENO;
  const int opened = ::open("/dev/null", input ? O_WRONLY : O_RDONLY);
  if (opened >= 0) return opened;
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const int kept = input ? ends[1] : ends[0];
  ::close(input ? ends[0] : ends[1]);
  return kept;
}

}  // namespace

void holdStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = standIn(fd);
    if (held < 0 || held == fd) continue;
    ::dup2(held, fd);
    ::close(held);
  }
}

}  // namespace vantorel::output
