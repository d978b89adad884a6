#pragma once
// The sandbox's own log: JSON lines on stderr, stdout being reserved for the
// ready line.
#include "support/log.hpp"

namespace vantorel::sandbox {

log::JsonLogger& logger();

}  // namespace vantorel::sandbox
