// The Debian packages: the three built with one cpack run from this build
// tree, checked by lintian, unpacked into a scratch root and run from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/cli_runner.hpp"

namespace vantorel::testing {
namespace {

// Builds the Debian packages with cpack from the existing build tree and examines them as files:
// names, versions, dependencies and lintian's verdict. It then unpacks them into one scratch
// directory and starts the programs from there, so nothing is installed on the machine. `build`
// yields a map from package name to file that the later steps share, while `field` and `tool` wrap
// the Debian programs. All of them run with the small fixed environment below, whose C locale
// keeps messages untranslated.
const std::vector<std::string> kPathEnv{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
// The program's version plus the Debian revision: file names and package fields carry the `-1`,
// but `--version` prints the version without it.
const std::string kPackageVersion = VANTOREL_VERSION "-1";

ProcessResult tool(const std::string& path, const std::vector<std::string>& args) {
  return runProcess(path, args, ProcessOptions{.env = kPathEnv, .timeout = std::chrono::minutes(5)});
}

class DebPackages : public CliTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Skipping in `SetUp` keeps the test body from running, so a sanitizer build never starts
    // cpack.
    GTEST_SKIP() << "the packages are built and checked from the release build";
#endif
  }

  /// Builds the packages into `out`; the file of each package by name.
  std::map<std::string, std::filesystem::path> build(const std::filesystem::path& out) {
    auto built = runProcess(VANTOREL_CPACK,
                            {"-G", "DEB", "-B", out.string(), "--config", VANTOREL_BUILD_DIR "/CPackConfig.cmake"},
                            ProcessOptions{.env = kPathEnv, .cwd = VANTOREL_BUILD_DIR, .timeout = std::chrono::minutes(5)});
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    std::map<std::string, std::filesystem::path> debs;
    // The directory can hold more than the packages, as cpack also works in it, so files are
    // picked by extension.
    for (const auto& item : std::filesystem::directory_iterator(out)) {
      if (item.path().extension() != ".deb") continue;
      const std::string name = item.path().filename().string();
      // The package name is what stands before the first underscore:
      // `vantorel-mcp_<version>_amd64.deb` is stored under `vantorel-mcp`. The names themselves
      // contain hyphens but no underscore.
      debs[name.substr(0, name.find('_'))] = item.path();
    }
    return debs;
  }

  std::string field(const std::filesystem::path& deb, const std::string& name) {
    // `dpkg-deb -f` with a single field prints the bare value and a newline, which is why exact
    // comparisons with the result append `\n`.
    auto r = tool("/usr/bin/dpkg-deb", {"-f", deb.string(), name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(DebPackages, ThreeCleanPackagesThatInstallAndRun) {
  const auto debs = build(home() / "pkg");
  ASSERT_EQ(debs.size(), 3u);
  for (const char* name : {"vantorel-cli", "vantorel-sandbox", "vantorel-mcp"}) {
    // This has to stop the test, because `debs.at` would throw for a name that is absent.
    ASSERT_TRUE(debs.contains(name)) << name;
    EXPECT_EQ(debs.at(name).filename().string(), std::string(name) + "_" + kPackageVersion + "_amd64.deb");
    EXPECT_EQ(field(debs.at(name), "Version"), kPackageVersion + "\n");
  }

  // Each package needs only what its own program needs: the CLI none of
  // the sandbox's media and storage libraries (OpenSSL, which it opens at
  // run time, is declared by hand).
  const std::string cli = field(debs.at("vantorel-cli"), "Depends");
  for (const char* library : {"libc6", "libssl3"}) EXPECT_NE(cli.find(library), std::string::npos) << cli;
  for (const char* library : {"libpoppler", "libsqlite3", "libzip", "libcmark", "libcurl", "libstdc++"}) {
    EXPECT_EQ(cli.find(library), std::string::npos) << cli;
  }
  const std::string sandbox = field(debs.at("vantorel-sandbox"), "Depends");
  for (const char* library : {"libc6", "libpoppler-cpp", "libsqlite3", "libzip", "libcmark", "libssl3"}) {
    EXPECT_NE(sandbox.find(library), std::string::npos) << sandbox;
  }
  const std::string mcp = field(debs.at("vantorel-mcp"), "Depends");
  // The dependency is pinned to the very same version and revision, so the two packages can only
  // be upgraded together.
  EXPECT_NE(mcp.find("vantorel-cli (= " + kPackageVersion + ")"), std::string::npos) << mcp;
  for (const char* library : {"libpoppler", "libsqlite3", "libcurl"}) {
    EXPECT_EQ(mcp.find(library), std::string::npos) << mcp;
  }
  EXPECT_EQ(field(debs.at("vantorel-cli"), "Maintainer"), VANTOREL_MAINTAINER "\n");

  // What a distribution checks: no error and no warning on any of them.
  std::vector<std::string> lintianArgs{"--fail-on", "error,warning", "--tag-display-limit", "0"};
  for (const auto& [name, deb] : debs) lintianArgs.push_back(deb.string());
  auto lint = tool("/usr/bin/lintian", lintianArgs);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  // The newline put before the output lets a finding on the first line match too; without it `E: `
  // at the very start would be missed.
  for (const std::string line : {"\nE: ", "\nW: "}) EXPECT_EQ(("\n" + lint.out).find(line), std::string::npos) << lint.out;

  const auto root = home() / "root";
  // All packages are unpacked over the same root, as on a real system, so each program runs with
  // the files of those unpacked before it in place. The map is sorted, which puts `vantorel-cli`
  // first.
  for (const auto& [name, deb] : debs) {
    auto unpacked = tool("/usr/bin/dpkg-deb", {"-x", deb.string(), root.string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    for (const std::string& file : {"usr/share/doc/" + name + "/copyright", "usr/share/doc/" + name + "/changelog.Debian.gz",
                                   "usr/share/man/man1/" + name + ".1.gz"}) {
      EXPECT_TRUE(std::filesystem::is_regular_file(root / file)) << file;
    }
    auto version = runProcess((root / "usr/bin" / name).string(), {"--version"}, ProcessOptions{.env = kPathEnv});
    EXPECT_EQ(version.status, 0) << name << version.err;
    EXPECT_EQ(version.out, name + " " VANTOREL_VERSION "\n");
  }
  for (const char* file : {"usr/share/bash-completion/completions/vantorel-cli",
                           "usr/share/zsh/vendor-completions/_vantorel-cli",
                           "usr/share/fish/vendor_completions.d/vantorel-cli.fish"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root / file)) << file;
  }
}

}  // namespace
}  // namespace vantorel::testing
