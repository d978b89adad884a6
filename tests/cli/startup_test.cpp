// Start-up: libcurl is opened only when a command sends a request (and
// OpenSSL only when something speaks TLS), so local commands run without
// them and a broken installation fails the request alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

class Startup : public CliTest {
 protected:
  /// Puts an unloadable copy of the library first on the search path.
  std::filesystem::path breakLibrary(const std::string& name) {
    auto dir = home() / "lib";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name) << "not a shared library\n";
    env["LD_LIBRARY_PATH"] = dir.string();
    return dir / name;
  }
  std::filesystem::path breakLibcurl() { return breakLibrary("libcurl.so.4"); }
};

TEST_F(Startup, LocalCommandsDoNotNeedNetworkLibraries) {
  std::vector<std::vector<std::string>> broken{{"libcurl.so.4"}};
#if defined(__x86_64__) && defined(__linux__)
  broken.push_back({"libssl.so.3", "libcrypto.so.3"});  // opened on first use there
#endif
  for (const auto& libraries : broken) {
    for (const auto& library : libraries) breakLibrary(library);
    auto help = run({"--help"});
    EXPECT_EQ(help.status, 0) << libraries[0] << help.err;
    EXPECT_NE(help.out.find("Usage"), std::string::npos);
    auto status = run({"auth", "status"});
    EXPECT_EQ(status.status, 0) << libraries[0] << status.err;
    EXPECT_EQ(status.out,
              "{\n  \"data\": {\n    \"configured\": false,\n    \"message\": \"未找到配置文件\"\n  },\n  \"success\": true\n}\n");
    EXPECT_EQ(status.err, "");
  }
}

TEST_F(Startup, UnloadableLibcurlFailsTheRequestWithOneErrorLine) {
  const auto lib = breakLibcurl();
  FakeServer server;  // no stubs: a request reaching it fails the test
  writeConfig("tok", "t1");
  env["VANTOREL_BASE_URL"] = server.url();
  auto r = run({"tenant", "detail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string line = "level=error msg=请求失败: Get \"" + server.url() +
                           "/api/tenant/v3/t1/detail\": cannot load libcurl: " + lib.string() +
                           ": file too short\n";
  ASSERT_GE(r.err.size(), line.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
}

}  // namespace
}  // namespace vantorel::testing
