// The credentials file and the auth commands.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

class Auth : public CliTest {
 protected:
  std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  mode_t modeOf(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
};

TEST_F(Auth, LoginWritesPrivateFileAndStatusMasksToken) {
  auto login = run({"auth", "login", "--jwt-token", "abcdefghijklmnopqrst", "--tenant-uuid", "t1"});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "{\n  \"data\": {\n    \"message\": \"认证配置已保存\"\n  },\n  \"success\": true\n}\n");
  EXPECT_EQ(readFile(configPath()), "{\n  \"jwt_token\": \"abcdefghijklmnopqrst\",\n  \"tenant_uuid\": \"t1\"\n}");
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(modeOf(configPath().parent_path()), 0700u);

  env["VANTOREL_BASE_URL"] = "http://example.invalid";
  auto status = run({"auth", "status"});
  EXPECT_EQ(status.out,
            "{\n  \"data\": {\n    \"base_url\": \"http://example.invalid\",\n    \"configured\": true,\n"
            "    \"jwt_token\": \"abcd****qrst\",\n    \"tenant_uuid\": \"t1\"\n  },\n  \"success\": true\n}\n");
}

TEST_F(Auth, TokenMasking) {
  struct Case {
    std::string token, shown;
  };
  for (const auto& c : std::vector<Case>{{"12345678", "****"}, {"123456789", "1234****6789"}, {"", ""},
                                          {"令牌令牌令牌令牌令牌", "令牌令牌****令牌令牌"}}) {
    writeConfig(c.token, "t");
    auto r = run({"auth", "status"});
    EXPECT_NE(r.out.find("\"jwt_token\": \"" + c.shown + "\""), std::string::npos) << c.token << r.out;
  }
}

TEST_F(Auth, LoginWithOneFlagKeepsTheOtherAndReplacesWiderMode) {
  writeConfig("keep-me", "old");
  ::chmod(configPath().c_str(), 0644);
  auto r = run({"auth", "login", "--tenant-uuid", "new"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configPath()), "{\n  \"jwt_token\": \"keep-me\",\n  \"tenant_uuid\": \"new\"\n}");
  EXPECT_EQ(modeOf(configPath()), 0600u);
}

TEST_F(Auth, StatusWithoutFileIgnoresEnvironment) {
  env["VANTOREL_JWT_TOKEN"] = "env-token";
  auto r = run({"auth", "status"});
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"configured\": false,\n    \"message\": \"未找到配置文件\"\n  },\n  \"success\": true\n}\n");
}

TEST_F(Auth, CorruptFileStopsCommandsButLoginRepairsIt) {
  std::filesystem::create_directories(configPath().parent_path());
  std::ofstream(configPath()) << "not json";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"auth", "status"}, {"tenant", "detail", "--jwt-token", "a", "--tenant-uuid", "b"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "level=error msg=解析配置失败: invalid character 'o' in literal null (expecting 'u')\n");
  }
  auto login = run({"auth", "login", "--jwt-token", "x"});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(readFile(configPath()), "{\n  \"jwt_token\": \"x\",\n  \"tenant_uuid\": \"\"\n}");
}

TEST_F(Auth, LogoutTwicePrintsThePlainLine) {
  writeConfig("t", "u");
  for (int i = 0; i < 2; ++i) {
    auto r = run({"auth", "logout"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "认证配置已删除\n");
  }
  EXPECT_FALSE(std::filesystem::exists(configPath()));
  EXPECT_TRUE(std::filesystem::exists(configPath().parent_path()));
}

// The new file is written beside the old one and renamed over it, so a
// write that dies half-way (here: the file-size limit kills the process)
// leaves the stored credentials intact.
TEST_F(Auth, InterruptedSaveKeepsTheOldFile) {
  writeConfig("old-token", "t");
  const std::string before = readFile(configPath());
  program = "/usr/bin/prlimit";
  auto r = run({"--fsize=16", VANTOREL_CLI_PATH, "auth", "login", "--jwt-token", std::string(200, 'x')});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(readFile(configPath()), before);
}

// Precedence, lowest first: environment, non-empty file values, flags.
TEST_F(Auth, CredentialSourcesMergeInOrder) {
  FakeServer server;
  server.stub("GET", "/api/tenant/v3/env-t/detail").reply(200, R"({"status":0})");
  server.stub("GET", "/api/tenant/v3/env-t/detail").reply(200, R"({"status":0})");
  server.stub("GET", "/api/tenant/v3/flag-t/detail").reply(200, R"({"status":0})");
  env["VANTOREL_BASE_URL"] = server.url() + "///";
  env["VANTOREL_JWT_TOKEN"] = "A";
  env["VANTOREL_TENANT_UUID"] = "env-t";
  writeConfig("B", "");
  EXPECT_EQ(run({"tenant", "detail"}).status, 0);
  writeConfig("", "");
  EXPECT_EQ(run({"tenant", "detail"}).status, 0);
  EXPECT_EQ(run({"tenant", "detail", "--jwt-token", "C", "--tenant-uuid", "flag-t"}).status, 0);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "B");
  EXPECT_EQ(requests[1].header("Authorization"), "A");
  EXPECT_EQ(requests[2].header("Authorization"), "C");
}

TEST_F(Auth, MissingCredentialsAreReportedTokenFirst) {
  auto noToken = run({"tenant", "list", "--tenant-uuid", "t"});
  EXPECT_EQ(noToken.err, "level=error msg=未配置 JWT Token，请先运行 auth login 或设置 VANTOREL_JWT_TOKEN 环境变量\n");
  auto noTenant = run({"tenant", "list", "--jwt-token", "t"});
  EXPECT_EQ(noTenant.err, "level=error msg=未配置租户 UUID，请先运行 auth login 或设置 VANTOREL_TENANT_UUID 环境变量\n");
  EXPECT_EQ(noTenant.status, 1);
  EXPECT_EQ(noTenant.out, "");
}

}  // namespace
}  // namespace vantorel::testing
