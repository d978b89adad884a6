/*
 * Takes an exclusive, non-blocking flock on a file in the data directory and keeps the descriptor
 * open in a DataLock. The lock lasts as long as that object; the file itself stays on disk.
 */
#include "sandbox/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vantorel::sandbox {

Result<DataLock> DataLock::acquire(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create data directory {}: {}", dir, ec.message()));
  const std::string path = (std::filesystem::path(dir) / "sandbox.lock").string();
  // Opened without O_TRUNC, because the holder's pid in the file is still needed if the lock is
  // refused. O_CLOEXEC keeps an exec'ed child from inheriting the descriptor and with it the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since pread and close may overwrite errno.
    const int error = errno;
    char holder[32] = {};
    const ssize_t got = ::pread(fd, holder, sizeof holder - 1, 0);
    ::close(fd);
    if (error != EWOULDBLOCK) return fail(fmt::format("cannot lock {}: {}", path, std::strerror(error)));
    std::string pid(holder, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return fail(fmt::format("data directory {} is in use by another vantorel-sandbox{}", dir,
                            pid.empty() ? std::string() : " (pid " + pid + ")"));
  }
  // The holder's pid, for the message a second process prints.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the pid; only the message loses a detail.
  }
  return DataLock(fd);
}

DataLock::~DataLock() {
  // A moved-from object holds -1 and must not close the descriptor its successor now owns.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vantorel::sandbox
