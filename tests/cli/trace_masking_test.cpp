// What the API trace (VANTOREL_DEBUG=api) masks beyond the platform's own
// answers: the user information of the base URL, cookies, and secrets under
// names other than "token"; the command's own output stays as it was.
#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

class TraceMasking : public CliTest {};

TEST_F(TraceMasking, BaseURLUserInformationCookiesAndRobotSecretsAreMasked) {
  FakeServer server;
  server.stub("POST", "/api/tenant/t1/harbor/create").respond([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=cookie-value-12345; Path=/");
    res.set_content(R"({"status":0,"data":{"account":{"name":"robot$p","secret":"robot-secret-67890"}}})",
                    "application/json");
  });
  writeConfig("jwt-value-abcdef", "t1");
  env["VANTOREL_BASE_URL"] = "http://someone:base-url-password@127.0.0.1:" + std::to_string(server.port());
  env["VANTOREL_DEBUG"] = "api";
  auto r = run({"registry", "create"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The command's answer is what it is: the secret is the result.
  EXPECT_NE(r.out.find(R"("secret": "robot-secret-67890")"), std::string::npos) << r.out;
  for (const char* secret : {"base-url-password", "someone", "cookie-value-12345", "robot-secret-67890",
                             "jwt-value-abcdef"})
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
  EXPECT_NE(r.err.find(R"("url":"http://***@127.0.0.1:)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"("Set-Cookie":"***")"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"("secret":"***")"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vantorel::testing
