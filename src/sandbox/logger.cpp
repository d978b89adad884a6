/*
 * Holds the one process-wide logger, built on first use, at Info.
 */
#include "sandbox/logger.hpp"

#include <unistd.h>

namespace vantorel::sandbox {

log::JsonLogger& logger() {
  static log::JsonLogger instance(STDERR_FILENO, log::Level::Info);
  return instance;
}

}  // namespace vantorel::sandbox
