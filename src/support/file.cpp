/*
 * Opens a path and passes the descriptor to one shared loop, which collects the bytes and closes
 * it on success and failure alike. The regular-file variant checks the type on the open
 * descriptor, so what was checked is what gets read.
 */
#include "support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/oserror.hpp"

namespace vantorel {
namespace {

/// Reads all of the open `fd` and closes it.
std::expected<std::string, FileError> readAll(int fd, const std::string& path, std::size_t limit) {
  // Takes the error number by value because close may overwrite errno.
  auto failed = [&](int err) {
    ::close(fd);
    return std::unexpected(FileError{err, osErrorText("read", path, err)});
  };
  std::string content;
  struct stat st{};
  // The reported size only serves to refuse early and reserve memory; a pipe or a file reporting 0
  // is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::size_t>(st.st_size) > limit) return failed(EFBIG);
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    // Checked per block too, as the file may have grown since fstat: with limit 10, 8 bytes held
    // and 3 just read, 11 > 10 fails.
    if (content.size() + static_cast<std::size_t>(n) > limit) return failed(EFBIG);
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::expected<std::string, FileError> readWholeFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileError{errno, osErrorText("open", path, errno)});
  return readAll(fd, path, limit);
}

std::expected<std::string, FileError> readRegularFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO with no writer returns at once;
  // it changes nothing for the regular file read below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(FileError{errno, osErrorText("open", path, errno)});
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(FileError{err, osErrorText("stat", path, err)});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(FileError{EISDIR, osErrorText("read", path, EISDIR)});
    return std::unexpected(FileError{EINVAL, "read " + path + ": not a regular file"});
  }
  // The largest size_t, so the limit never applies.
  return readAll(fd, path, static_cast<std::size_t>(-1));
}

}  // namespace vantorel
