// Start-up: libcurl is opened only when a command sends a request, so local
// commands run without it and a broken installation fails the request alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

class Startup : public CliTest {
 protected:
  /// Puts an unloadable libcurl.so.4 first on the library search path.
  std::filesystem::path breakLibcurl() {
    auto dir = home() / "lib";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "libcurl.so.4") << "not a shared library\n";
    env["LD_LIBRARY_PATH"] = dir.string();
    return dir / "libcurl.so.4";
  }
};

TEST_F(Startup, LocalCommandsDoNotNeedLibcurl) {
  breakLibcurl();
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Usage"), std::string::npos);
  auto status = run({"auth", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "{\n  \"data\": {\n    \"configured\": false,\n    \"message\": \"未找到配置文件\"\n  },\n  \"success\": true\n}\n");
  EXPECT_EQ(status.err, "");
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
