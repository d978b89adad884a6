#pragma once
// Whole-file reads with errors in the words of Go's os package.
#include <cstddef>
#include <expected>
#include <string>

namespace vantorel {

struct FileError {
  int err = 0;        ///< errno of the failed step
  std::string text;   ///< "open /path: permission denied"
};

/// Reads the whole file. More than `limit` bytes fail with EFBIG.
std::expected<std::string, FileError> readWholeFile(const std::string& path,
                                                     std::size_t limit = static_cast<std::size_t>(-1));

/// Reads the whole file at `path` (links followed) when it is a regular
/// file, whatever its size. A directory fails as reading one does ("read
/// /path: is a directory"), any other kind (a device, a FIFO, a socket)
/// with "read /path: not a regular file"; neither is read from, and
/// opening a FIFO does not wait for a writer.
std::expected<std::string, FileError> readRegularFile(const std::string& path);

}  // namespace vantorel
