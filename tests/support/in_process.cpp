/*
 * Runs a CLI command inside the test process by swapping the program's hooks for output, exit,
 * sleep and time. Environment changes come first, then the hooks go in, the command runs, and the
 * saved hooks and variables are put back. An exit inside the command becomes an exception caught
 * here, so it ends the command and not the test. Environment and hooks belong to the whole
 * process, so runs must not overlap.
 */
#include "support/in_process.hpp"

#include <cstdlib>
#include <map>
#include <optional>

#include "command/root.hpp"
#include "output/output.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vantorel::testing {
namespace {

// Thrown by the replaced exit function to unwind out of the command, the way
// the real one ends the process.
struct ExitRequested {
  int status;
};

// Sets variables for one run and puts the previous values back afterwards.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change saves a value. A VANTOREL_ variable may be removed and then set again
    // from env, and saving twice would record the removal as the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      // A variable that did not exist before is removed again, not left behind as an empty string.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

InProcessResult InProcessTest::runInProcess(const std::vector<std::string>& args) {
  ScopedEnvironment scoped;
  // Names are gathered first, because unsetenv may rearrange the environ array while it is being
  // walked.
  std::vector<std::string> vantorelNames;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("VANTOREL_", 0) == 0) vantorelNames.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : vantorelNames) scoped.set(name, std::nullopt);
  scoped.set("HOME", home().string());
  scoped.set("XDG_CONFIG_HOME", configHome().string());
  // Applied last, so a test's env entries override the removal and the home directories set above.
  for (const auto& [name, value] : env) scoped.set(name, value);

  InProcessResult result;
  clock::TimePoint fakeNow = std::chrono::steady_clock::now();
  auto savedOut = output::outWriter();
  auto savedErr = log::stderrWriter();
  auto savedExit = output::exitFunc();
  output::outWriter() = [&](std::string_view bytes) -> Status {
    result.out.append(bytes);
    return {};
  };
  log::stderrWriter() = [&](std::string_view bytes) { result.err.append(bytes); };
  output::exitFunc() = [](int status) { throw ExitRequested{status}; };
  clock::sleeper() = [&](clock::Duration d) {
    result.sleeps.push_back(d);
    // Saturate: a test may ask for the longest wait the clock can express.
    const auto room = clock::TimePoint::max() - fakeNow;
    // Only sleeping moves this clock: after sleeps of 2 s and 3 s the command sees exactly 5 s
    // gone by.
    fakeNow += d < room ? d : room;
  };
  clock::nowFunc() = [&] { return fakeNow; };

  std::vector<const char*> argv{"vantorel-cli"};
  // argv borrows the characters of args, which outlives the call.
  for (const auto& arg : args) argv.push_back(arg.c_str());
  try {
    auto status = command::Execute(static_cast<int>(argv.size()), argv.data());
    // Inside the try block, so an exit requested while the error is reported is caught as well.
    if (!status) output::FailErr(status.error());
  } catch (const ExitRequested& exit) {
    result.status = exit.status;
  }

  // The installed writers refer to result, a local of this call, so they are replaced before it
  // returns.
  output::outWriter() = savedOut;
  log::stderrWriter() = savedErr;
  output::exitFunc() = savedExit;
  clock::reset();
  return result;
}

}  // namespace vantorel::testing
