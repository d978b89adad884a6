#pragma once
// Runs programs for black-box tests.
//
//   class CourseGet : public vantorel::testing::CliTest {};
//   TEST_F(CourseGet, PrintsData) {
//     vantorel::testing::FakeServer server;
//     server.stub("GET", "/api/tenant/t1/course/42/detail").reply(200, R"({"status":0,"data":{}})");
//     writeConfig("tok", "t1");
//     env["VANTOREL_BASE_URL"] = server.url();
//     auto r = run({"course", "get", "42"});
//     EXPECT_EQ(r.status, 0) << r.err;
//   }
#include <spawn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::testing {

struct ProcessResult {
  std::string out;  ///< everything written to stdout
  std::string err;  ///< everything written to stderr
  /// Exit status 0..255, or -N when signal N ended the process.
  int status = -1;
  bool timedOut = false;  ///< killed because it outlived the time-out
  /// Set when the process could not be started (status stays -1).
  std::string spawnError;
};

struct ProcessOptions {
  /// The complete environment, "NAME=value" entries; nothing is inherited.
  std::vector<std::string> env;
  /// Written to the process's stdin, which is then closed; stdin is empty
  /// (at end of file) when unset.
  std::optional<std::string> stdinText;
  /// Working directory; empty keeps the caller's.
  std::filesystem::path cwd;
  /// After this the whole process group is killed with SIGKILL.
  std::chrono::milliseconds timeout{60000};
  /// stderr is a pseudo-terminal (in raw mode: the bytes arrive as written)
  /// instead of a pipe.
  bool stderrTerminal = false;
};

/// Initialises `attr` so that a child starts with default handling of
/// SIGPIPE, SIGINT and SIGTERM and an empty signal mask, whatever the test
/// process set up for itself; with `ownProcessGroup`, in a group of its own
/// (so a time-out can kill anything it started). Destroy it after spawning.
void initChildAttributes(posix_spawnattr_t& attr, bool ownProcessGroup);

/// Starts `path` with `args` (argv[1..]) via posix_spawn in its own process
/// group and collects both output streams concurrently until it ends.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

struct RunOptions {
  std::optional<std::string> stdinText;
  std::filesystem::path cwd;
  std::chrono::milliseconds timeout{60000};
  bool stderrTerminal = false;
};

/// Fixture for tests of the built binary. Each test gets a fresh temporary
/// directory as HOME (with XDG_CONFIG_HOME=HOME/.config), removed afterwards.
/// The binary sees only PATH, HOME, XDG_CONFIG_HOME, the sanitizer option
/// variables when set, and whatever the test puts into `env`.
class CliTest : public ::testing::Test {
 protected:
  CliTest();
  ~CliTest() override;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path configHome() const { return home_ / ".config"; }
  /// $XDG_CONFIG_HOME/vantorel/config.json
  std::filesystem::path configPath() const { return configHome() / "vantorel" / "config.json"; }

  /// Writes the credentials file with this token and tenant.
  void writeConfig(std::string_view token, std::string_view tenant);

  /// Runs the program with `args`; failures to start fail the test.
  ProcessResult run(const std::vector<std::string>& args, const RunOptions& options = {});

  /// Extra environment for run(), e.g. env["VANTOREL_BASE_URL"] = server.url().
  std::map<std::string, std::string> env;
  /// The program run() starts; the product binary unless a test changes it.
  std::string program = VANTOREL_CLI_PATH;

 private:
  std::filesystem::path home_;
};

}  // namespace vantorel::testing
