#pragma once
// An invariant check for fuzz targets: a failed one aborts, which libFuzzer
// reports as a crash with the input that caused it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"
#include "support/log.hpp"

namespace vantorel::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

/// Routes the logger's stderr lines through a check that each is one JSON
/// line (the failing branches of the decoders write one).
inline void checkLogLinesAreJson() {
  log::stderrWriter() = [](std::string_view line) {
    check(!line.empty() && line.back() == '\n', "log entry ends its line");
    check(json::validate(line.substr(0, line.size() - 1)).has_value(), "log entry is JSON");
  };
}

/// Targets that decode an answer take its HTTP status from the input's first
/// byte, one of `statuses`, and the body from the rest.
template <std::size_t N>
inline long statusFromFirstByte(const uint8_t* data, const long (&statuses)[N]) {
  return statuses[data[0] % N];
}

}  // namespace vantorel::fuzz
