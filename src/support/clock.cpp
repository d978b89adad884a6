/*
 * Keeps the current sleeper and clock in function-local statics handed out by reference, so
 * assigning through that reference changes later sleepFor and now calls.
 */
#include "support/clock.hpp"

#include <thread>

namespace vantorel::clock {
namespace {

void realSleep(Duration d) { std::this_thread::sleep_for(d); }
TimePoint realNow() { return std::chrono::steady_clock::now(); }

}  // namespace

std::function<void(Duration)>& sleeper() {
  // Built on first use, so even another file's static initialiser finds it ready.
  static std::function<void(Duration)> func = realSleep;
  return func;
}

std::function<TimePoint()>& nowFunc() {
  static std::function<TimePoint()> func = realNow;
  return func;
}

void sleepFor(Duration d) {
  if (d > Duration::zero()) sleeper()(d);
}

TimePoint now() { return nowFunc()(); }

void reset() {
  sleeper() = realSleep;
  nowFunc() = realNow;
}

}  // namespace vantorel::clock
