#pragma once
// Time as the program sees it. Every wait and every "how long has it been"
// goes through these two replaceable functions, so tests can make polling
// loops instant and deterministic.
#include <chrono>
#include <functional>

namespace vantorel::clock {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

std::function<void(Duration)>& sleeper();
std::function<TimePoint()>& nowFunc();

/// Waits `d` through the current sleeper (does nothing for d <= 0).
void sleepFor(Duration d);
/// The current time of the monotonic clock through the current clock.
TimePoint now();

/// Restores the real sleeper and clock.
void reset();

}  // namespace vantorel::clock
