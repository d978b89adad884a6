// The credentials file is read only when it is a regular file: a
// config.json that is, or links to, a device, a FIFO or a directory is
// refused at once with the read error, instead of being read without end
// (a link to /dev/zero) or waited on (a FIFO without a writer).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/cli_runner.hpp"

namespace vantorel::testing {
namespace {

class CredentialsKind : public CliTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(configPath().parent_path()); }

  /// Runs with a short time-out: a hang fails the test instead of stalling it.
  ProcessResult runQuickly(const std::vector<std::string>& args) {
    RunOptions options;
    options.timeout = std::chrono::seconds(10);
    return run(args, options);
  }

  std::string readError(const std::string& why) const {
    return "level=error msg=读取配置失败: read " + configPath().string() + ": " + why + "\n";
  }
};

TEST_F(CredentialsKind, DevicesFifosAndDirectoriesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"a link to /dev/null", [](const auto& p) { std::filesystem::create_symlink("/dev/null", p); },
       "not a regular file"},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a directory", [](const auto& p) { std::filesystem::create_directory(p); }, "is a directory"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(configPath());
    c.make(configPath());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"auth", "status"}, {"tenant", "detail", "--jwt-token", "t", "--tenant-uuid", "u"}}) {
      auto r = runQuickly(args);
      EXPECT_FALSE(r.timedOut) << c.what;
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(r.err, readError(c.why)) << c.what;
    }
  }
}

// Logging in over such a file replaces it (the link itself, never what it
// points to), as it replaces a damaged one.
TEST_F(CredentialsKind, LoginReplacesTheLinkNotTheFifoItPointsTo) {
  const auto fifo = home() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, configPath());
  auto r = runQuickly({"auth", "login", "--jwt-token", "abcdefghijkl", "--tenant-uuid", "t1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(configPath())));
  auto status = runQuickly({"auth", "status"});
  EXPECT_NE(status.out.find(R"("jwt_token": "abcd****ijkl")"), std::string::npos) << status.out << status.err;
}

}  // namespace
}  // namespace vantorel::testing
