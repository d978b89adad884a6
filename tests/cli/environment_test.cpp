// Environment variables as the manual page documents them: which values of
// VANTOREL_DEBUG turn the API trace on, and a private CA given through
// SSL_CERT_FILE or a list of hashed directories in SSL_CERT_DIR.
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"
#include "support/test_tls.hpp"
#include "support/tls_front.hpp"

namespace vantorel::testing {
namespace {

// Runs `tenant detail` repeatedly against a fake platform, changing environment variables between
// runs, and judges each run by its exit status, its output and what the server recorded. The
// config is written before each test. `env` keeps its entries from one run to the next, so a test
// has to overwrite or erase a variable before the run that must not see it.
class Environment : public CliTest {
 protected:
  void SetUp() override { writeConfig("tok", "t1"); }
  FakeServer server;
};

TEST_F(Environment, DebugTracesForApiOneAndTrueOnly) {
  struct Case {
    std::string value;
    bool traced;
  };
  // Entries of a comma list are matched exactly: `x,true` traces through its second entry, while
  // `TRUE` and `1 ` do not, as neither case nor a trailing space is adjusted.
  const std::vector<Case> cases{
      {"api", true}, {"1", true}, {"true", true}, {"x,true", true}, {"", false},       {"0", false},
      {"false", false}, {"yes", false}, {"TRUE", false}, {"2", false}, {"http", false}, {"1 ", false},
  };
  server.stub("GET", "/api/tenant/v3/t1/detail").times(static_cast<int>(cases.size())).reply(200, R"({"status":0,"data":1})");
  env["VANTOREL_BASE_URL"] = server.url();
  for (const auto& c : cases) {
    env["VANTOREL_DEBUG"] = c.value;
    auto r = run({"tenant", "detail"});
    EXPECT_EQ(r.status, 0) << c.value << r.err;
    EXPECT_EQ(r.out, "{\n  \"data\": 1,\n  \"success\": true\n}\n") << c.value;
    if (c.traced) {
      EXPECT_NE(r.err.find("\"msg\":\"HTTP 请求\""), std::string::npos) << c.value << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.value;
    }
  }
}

TEST_F(Environment, PrivateCaFromCertFileOrDirectoryList) {
  const TestCertificate ca = selfSignedCertificate({"127.0.0.1"});
  // Issued for the same address as `ca`, so a refusal with it is about trust and not about the
  // host name.
  const TestCertificate other = selfSignedCertificate({"127.0.0.1"});
  const TempFile caFile(ca.certPem);
  addToHashedDirectory(home() / "trusted", ca.certPem);
  addToHashedDirectory(home() / "other", other.certPem);
  TlsFront front(ca.certPem, ca.keyPem, server.port());
  env["VANTOREL_BASE_URL"] = front.url();
  server.stub("GET", "/api/tenant/v3/t1/detail").times(2).reply(200, R"({"status":0,"data":1})");

  auto refused = run({"tenant", "detail"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("level=error msg=请求失败: "), std::string::npos) << refused.err;

  env["SSL_CERT_FILE"] = caFile.path();
  auto byFile = run({"tenant", "detail"});
  EXPECT_EQ(byFile.status, 0) << byFile.err;
  // Erased so that the next success can come from the directories alone.
  env.erase("SSL_CERT_FILE");

  // The wrong directory stands first, so success needs the search to go on to the second.
  env["SSL_CERT_DIR"] = (home() / "other").string() + ":" + (home() / "trusted").string();
  auto byList = run({"tenant", "detail"});
  EXPECT_EQ(byList.status, 0) << byList.err;

  env["SSL_CERT_DIR"] = (home() / "other").string();
  auto wrong = run({"tenant", "detail"});
  EXPECT_EQ(wrong.status, 1);
  // Two of the four runs got through; the refused ones ended before an HTTP request reached the
  // server.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace vantorel::testing
