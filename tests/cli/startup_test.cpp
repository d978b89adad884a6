// Start-up: OpenSSL is opened only when a connection speaks TLS, so local
// commands and plain HTTP calls run without it, and a broken installation
// fails the TLS request alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"
#include "support/test_tls.hpp"
#include "support/tls_front.hpp"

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
};

#if defined(__x86_64__) && defined(__linux__)  // OpenSSL is opened on first use there

TEST_F(Startup, LocalCommandsAndPlainHttpDoNotNeedOpenSsl) {
  for (const char* library : {"libssl.so.3", "libcrypto.so.3"}) breakLibrary(library);
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Usage"), std::string::npos);
  auto status = run({"auth", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "{\n  \"data\": {\n    \"configured\": false,\n    \"message\": \"未找到配置文件\"\n  },\n  \"success\": true\n}\n");
  EXPECT_EQ(status.err, "");

  FakeServer server;
  server.stub("GET", "/api/tenant/v3/t1/detail").reply(200, R"({"status":0,"data":1})");
  writeConfig("tok", "t1");
  env["VANTOREL_BASE_URL"] = server.url();
  auto call = run({"tenant", "detail"});
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "{\n  \"data\": 1,\n  \"success\": true\n}\n");
}

TEST_F(Startup, UnloadableOpenSslFailsTheTlsRequestWithOneErrorLine) {
  const TestCertificate cert = selfSignedCertificate({"127.0.0.1"});
  FakeServer server;  // no stubs: a request reaching it fails the test
  TlsFront front(cert.certPem, cert.keyPem, server.port());
  const auto lib = breakLibrary("libssl.so.3");
  writeConfig("tok", "t1");
  env["VANTOREL_BASE_URL"] = front.url();
  auto r = run({"tenant", "detail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string line = "level=error msg=请求失败: Get \"" + front.url() +
                           "/api/tenant/v3/t1/detail\": SSL connect error: cannot load OpenSSL: " + lib.string() +
                           ": file too short\n";
  ASSERT_GE(r.err.size(), line.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
}

#endif

}  // namespace
}  // namespace vantorel::testing
