// The Debian package: built with cpack from this build tree, unpacked into a
// scratch root, and run from there.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_runner.hpp"

namespace vantorel::testing {
namespace {

class DebPackage : public CliTest {};

TEST_F(DebPackage, InstallsIntoAScratchRootAndRuns) {
  const std::vector<std::string> pathEnv{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  const auto out = home() / "pkg";
  auto built = runProcess(VANTOREL_CPACK, {"-G", "DEB", "-B", out.string(), "--config", VANTOREL_BUILD_DIR "/CPackConfig.cmake"},
                          ProcessOptions{.env = pathEnv, .cwd = VANTOREL_BUILD_DIR, .timeout = std::chrono::minutes(5)});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  std::filesystem::path deb;
  for (const auto& item : std::filesystem::directory_iterator(out)) {
    if (item.path().extension() == ".deb") deb = item.path();
  }
  ASSERT_FALSE(deb.empty()) << built.out;

  auto depends = runProcess("/usr/bin/dpkg-deb", {"-f", deb.string(), "Depends"}, ProcessOptions{.env = pathEnv});
  ASSERT_EQ(depends.status, 0) << depends.err;
  // RE2 and zlib are linked statically, so neither is needed at run time;
  // HTTP goes through the program's own client, not libcurl.
  for (const char* library : {"libc6", "libstdc++6", "libssl3"}) {
    EXPECT_NE(depends.out.find(library), std::string::npos) << depends.out;
  }
  EXPECT_EQ(depends.out.find("libcurl"), std::string::npos) << depends.out;

  const auto root = home() / "root";
  auto unpacked = runProcess("/usr/bin/dpkg-deb", {"-x", deb.string(), root.string()}, ProcessOptions{.env = pathEnv});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  for (const char* file : {"usr/share/man/man1/vantorel-cli.1", "usr/share/bash-completion/completions/vantorel-cli",
                           "usr/share/zsh/site-functions/_vantorel-cli",
                           "usr/share/fish/vendor_completions.d/vantorel-cli.fish"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root / file)) << file;
  }
  auto version = runProcess((root / "usr/bin/vantorel-cli").string(), {"--version"}, ProcessOptions{.env = pathEnv});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "vantorel-cli " VANTOREL_VERSION "\n");
}

}  // namespace
}  // namespace vantorel::testing
