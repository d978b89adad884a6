#pragma once
// Runs one command as a child process (never through a shell) and collects
// what it writes, within a time limit and output bounds. Standard error is
// handed over line by line as it arrives so callers can relay progress while
// the command runs; cancel() ends the child from another thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace vantorel::mcp {

struct ChildLimits {
  std::chrono::milliseconds timeout{std::chrono::hours(1)};
  std::size_t maxStdout = 32u << 20;
  std::size_t maxStderr = 4u << 20;
  /// How often run() calls its idle callback while the command runs.
  std::chrono::milliseconds tick{std::chrono::seconds(1)};
};

/// TooMuchOutput: standard output passed its bound; TooMuchErrorOutput:
/// standard error did.
enum class ChildEnd { Exited, Cancelled, TimedOut, TooMuchOutput, TooMuchErrorOutput, Signalled };

struct ChildResult {
  ChildEnd end = ChildEnd::Exited;
  int exitStatus = 0;  ///< Exited: the exit status; Signalled: the signal
  std::string out;
  std::string err;
};

class Child {
 public:
  Child();
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Runs `program` with `args` (argv[0] is `program`) and the current
  /// environment until it ends. `onErrLine` sees each complete line of
  /// standard error (without its line break) as it arrives; `onIdle`, when
  /// given, runs about every `limits.tick` while the command runs. The
  /// command ends with the thread that started it (and so with the server).
  /// `input`, when not empty, is what the command reads on standard input
  /// (otherwise it reads an empty /dev/null).
  Result<ChildResult> run(const std::string& program, const std::vector<std::string>& args, const ChildLimits& limits,
                          const std::function<void(std::string_view)>& onErrLine,
                          const std::function<void()>& onIdle = {}, std::string_view input = {});

  /// Ends the running child (or the next one to start) as soon as possible.
  void cancel();

 private:
  int wake_[2] = {-1, -1};  // self-pipe: cancel() writes, run() polls
  std::atomic<bool> cancelled_{false};
};

}  // namespace vantorel::mcp
