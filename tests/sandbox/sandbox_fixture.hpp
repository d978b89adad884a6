#pragma once
// Fixture for tests that drive the real sandbox with the real CLI.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox_process.hpp"
#include "support/cli_runner.hpp"

namespace vantorel::testing {

class SandboxCliTest : public CliTest {
 protected:
  explicit SandboxCliTest(std::vector<std::string> extraArgs = {}, std::string token = kSandboxToken)
      : sandbox(std::move(extraArgs), std::move(token)) {}

  void SetUp() override {
    ASSERT_TRUE(sandbox.start());
    useSandbox();
  }

  void useSandbox() {
    env["VANTOREL_BASE_URL"] = sandbox.url();
    env["VANTOREL_JWT_TOKEN"] = sandbox.token();
    env["VANTOREL_TENANT_UUID"] = kSandboxTenant;
  }

  /// Runs the CLI, expects success and returns the printed `data`.
  nlohmann::json ok(const std::vector<std::string>& args) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\nstderr: " << r.err;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out;
    if (!doc.is_object()) return nullptr;
    EXPECT_EQ(doc.value("success", false), true) << r.out;
    return doc["data"];
  }

  /// Runs the CLI, expects failure and returns the error line.
  std::string refused(const std::vector<std::string>& args) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args) << "\nstdout: " << r.out;
    EXPECT_EQ(r.out, "");
    const auto last = r.err.rfind("level=error");
    return last == std::string::npos ? r.err : r.err.substr(last);
  }

  static std::string id(const nlohmann::json& record) { return std::to_string(record.at("id").get<int64_t>()); }

  SandboxProcess sandbox;
};

}  // namespace vantorel::testing
