#pragma once
// One sandbox per data directory: two processes writing one SQLite file and
// one object tree would each see the other's work vanish. The lock is an
// flock on DIR/sandbox.lock, released by the kernel when the process ends,
// however it ends, so a SIGKILL never leaves a stale lock behind.
#include <string>

#include "support/error.hpp"

namespace vantorel::sandbox {

class DataLock {
 public:
  /// Creates `dir` when missing and takes its lock; fails naming the holder
  /// when another process has it.
  static Result<DataLock> acquire(const std::string& dir);
  DataLock(DataLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataLock& operator=(DataLock&&) = delete;
  DataLock(const DataLock&) = delete;
  ~DataLock();

 private:
  explicit DataLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vantorel::sandbox
