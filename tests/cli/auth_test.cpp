// The credentials file and the auth commands.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

// Fixture that adds two file probes to what CliTest supplies, so that the tests can check the
// credentials file's exact bytes and mode besides what the program prints.
class Auth : public CliTest {
 protected:
  // A file that cannot be opened gives an empty string, so a missing file shows up as a mismatch
  // with the expected text. Binary mode keeps the bytes exact.
  std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // stat follows symbolic links, so for a linked path this is the target's mode. The mask drops
  // the file type bits: 0100600 becomes 0600.
  mode_t modeOf(const std::filesystem::path& path) {
    // Zeroed so that a failed stat returns mode 0 after the reported failure.
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
};

TEST_F(Auth, LoginWritesPrivateFileAndStatusMasksToken) {
  auto login = run({"auth", "login", "--jwt-token", "abcdefghijklmnopqrst", "--tenant-uuid", "t1"});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "{\n  \"data\": {\n    \"message\": \"认证配置已保存\"\n  },\n  \"success\": true\n}\n");
  // Unlike the printed JSON, the stored file ends without a newline.
  EXPECT_EQ(readFile(configPath()), "{\n  \"jwt_token\": \"abcdefghijklmnopqrst\",\n  \"tenant_uuid\": \"t1\"\n}");
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(modeOf(configPath().parent_path()), 0700u);

  // Set only after the login: the status report takes the base URL from the environment and the
  // credentials from the file.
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
  // Eight characters are hidden completely, nine show the first and last four, and an empty token
  // stays empty instead of turning into stars. The last token has ten characters in thirty bytes,
  // so it proves that characters are counted; cutting after four bytes would split one.
  for (const auto& c : std::vector<Case>{{"12345678", "****"}, {"123456789", "1234****6789"}, {"", ""},
                                          {"令牌令牌令牌令牌令牌", "令牌令牌****令牌令牌"}}) {
    writeConfig(c.token, "t");
    auto r = run({"auth", "status"});
    // The closing quote is part of the search; without it the empty case would match whatever
    // value was printed.
    EXPECT_NE(r.out.find("\"jwt_token\": \"" + c.shown + "\""), std::string::npos) << c.token << r.out;
  }
}

TEST_F(Auth, LoginWithOneFlagKeepsTheOtherAndReplacesWiderMode) {
  // The mode is widened after the file is written, so the 0600 checked below has to come from the
  // login.
  writeConfig("keep-me", "old");
  ::chmod(configPath().c_str(), 0644);
  auto r = run({"auth", "login", "--tenant-uuid", "new"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(configPath()), "{\n  \"jwt_token\": \"keep-me\",\n  \"tenant_uuid\": \"new\"\n}");
  EXPECT_EQ(modeOf(configPath()), 0600u);
}

TEST_F(Auth, StatusWithoutFileIgnoresEnvironment) {
  // A token in the environment does not count as configured: status reports on the file alone, and
  // its absence is not an error.
  env["VANTOREL_JWT_TOKEN"] = "env-token";
  auto r = run({"auth", "status"});
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"configured\": false,\n    \"message\": \"未找到配置文件\"\n  },\n  \"success\": true\n}\n");
}

TEST_F(Auth, CorruptFileStopsCommandsButLoginRepairsIt) {
  std::filesystem::create_directories(configPath().parent_path());
  // The leading 'n' makes the parser expect null, which is why the message complains about the
  // 'o'. The temporary stream closes at the end of this statement, before the program runs.
  std::ofstream(configPath()) << "not json";
  // The second command gets both credentials as flags and must still stop at the unreadable file.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"auth", "status"}, {"tenant", "detail", "--jwt-token", "a", "--tenant-uuid", "b"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "level=error msg=解析配置失败: invalid character 'o' in literal null (expecting 'u')\n");
  }
  auto login = run({"auth", "login", "--jwt-token", "x"});
  EXPECT_EQ(login.status, 0) << login.err;
  // Nothing can be carried over from the corrupt file, so the value not given is written as an
  // empty string.
  EXPECT_EQ(readFile(configPath()), "{\n  \"jwt_token\": \"x\",\n  \"tenant_uuid\": \"\"\n}");
}

TEST_F(Auth, LogoutTwicePrintsThePlainLine) {
  writeConfig("t", "u");
  // The second pass finds no file any more and must print and return the same.
  for (int i = 0; i < 2; ++i) {
    auto r = run({"auth", "logout"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "认证配置已删除\n");
  }
  EXPECT_FALSE(std::filesystem::exists(configPath()));
  EXPECT_TRUE(std::filesystem::exists(configPath().parent_path()));
}

TEST_F(Auth, LogoutWriteFailureReadsLikeEveryOtherWriteFailure) {
  // A shell stands in as the program because the redirection needs one.
  program = "/bin/sh";
  // With -c, the argument after the script becomes $0, so the path needs no quoting inside the
  // script. exec makes the program's exit status the one that run sees. On Linux each write to
  // /dev/full fails with "no space left".
  auto r = run({"-c", "exec \"$0\" auth logout >/dev/full", VANTOREL_CLI_PATH});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "level=error msg=write /dev/stdout: no space left on device\n");
}

// A large but valid file is read like any other, so a login that changes
// one value keeps the other.
TEST_F(Auth, LargeFileIsReadAndKeptByLogin) {
  std::filesystem::create_directories(configPath().parent_path());
  // 3 << 20 is 3145728 spaces, legal between JSON members. They push tenant_uuid past the first 3
  // MiB, where a reader with a smaller size limit would lose it.
  std::ofstream(configPath()) << "{\"jwt_token\": \"keep-this-token\"," << std::string(3 << 20, ' ')
                              << "\"tenant_uuid\": \"t1\"}";
  auto status = run({"auth", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"jwt_token\": \"keep****oken\""), std::string::npos) << status.out;
  auto login = run({"auth", "login", "--tenant-uuid", "T2"});
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(readFile(configPath()), "{\n  \"jwt_token\": \"keep-this-token\",\n  \"tenant_uuid\": \"T2\"\n}");
}

// A config.json kept elsewhere (a dotfiles repository) and linked in stays
// a link: the login replaces the file at the link's end.
TEST_F(Auth, LoginWritesThroughASymbolicLink) {
  const auto dotfiles = home() / "dotfiles" / "vantorel";
  std::filesystem::create_directories(dotfiles);
  std::filesystem::create_directories(configPath().parent_path());
  std::ofstream(dotfiles / "real.json") << R"({"jwt_token":"old-token","tenant_uuid":"t1"})";
  // A relative target is resolved from the link's own folder, so ../../ leads from
  // .config/vantorel back to the home directory, whatever the working directory is.
  std::filesystem::create_symlink("../../dotfiles/vantorel/real.json", configPath());

  auto r = run({"auth", "login", "--jwt-token", "new-token"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Fatal, because read_symlink throws on a path that is not a link.
  ASSERT_TRUE(std::filesystem::is_symlink(configPath()));
  EXPECT_EQ(std::filesystem::read_symlink(configPath()), "../../dotfiles/vantorel/real.json");
  EXPECT_EQ(readFile(dotfiles / "real.json"), "{\n  \"jwt_token\": \"new-token\",\n  \"tenant_uuid\": \"t1\"\n}");
  EXPECT_EQ(modeOf(dotfiles / "real.json"), 0600u);
  // No temporary file is left in either folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dotfiles), {}), 1);
  // The one entry is the link itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(configPath().parent_path()), {}), 1);
}

// The new file is written beside the old one and renamed over it, so a
// write that dies half-way (here: the file-size limit kills the process)
// leaves the stored credentials intact.
TEST_F(Auth, InterruptedSaveKeepsTheOldFile) {
  writeConfig("old-token", "t");
  const std::string before = readFile(configPath());
  program = "/usr/bin/prlimit";
  // The limit is 16 bytes and the new token alone has 200, so the save cannot finish. The limit
  // covers regular files, not the pipes that carry the output.
  auto r = run({"--fsize=16", VANTOREL_CLI_PATH, "auth", "login", "--jwt-token", std::string(200, 'x')});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(readFile(configPath()), before);
}

// Precedence, lowest first: environment, non-empty file values, flags.
TEST_F(Auth, CredentialSourcesMergeInOrder) {
  FakeServer server;
  // A stub answers once unless told otherwise, so the two runs that end up with env-t need one
  // each.
  server.stub("GET", "/api/tenant/v3/env-t/detail").reply(200, R"({"status":0})");
  server.stub("GET", "/api/tenant/v3/env-t/detail").reply(200, R"({"status":0})");
  server.stub("GET", "/api/tenant/v3/flag-t/detail").reply(200, R"({"status":0})");
  // The stubbed paths start with a single slash, so the extra slashes must be trimmed before the
  // path is appended.
  env["VANTOREL_BASE_URL"] = server.url() + "///";
  env["VANTOREL_JWT_TOKEN"] = "A";
  env["VANTOREL_TENANT_UUID"] = "env-t";
  // The file's token B beats A from the environment, while its empty tenant lets env-t through.
  writeConfig("B", "");
  EXPECT_EQ(run({"tenant", "detail"}).status, 0);
  writeConfig("", "");
  EXPECT_EQ(run({"tenant", "detail"}).status, 0);
  // The file still holds empty values, so this run shows flags winning over the environment.
  EXPECT_EQ(run({"tenant", "detail", "--jwt-token", "C", "--tenant-uuid", "flag-t"}).status, 0);
  auto requests = server.requests();
  // Guards the indexing below. The runs follow one another, so request n belongs to run n.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "B");
  EXPECT_EQ(requests[1].header("Authorization"), "A");
  EXPECT_EQ(requests[2].header("Authorization"), "C");
}

TEST_F(Auth, MissingCredentialsAreReportedTokenFirst) {
  // Each run passes the other value as a flag, leaving exactly one credential missing.
  auto noToken = run({"tenant", "list", "--tenant-uuid", "t"});
  EXPECT_EQ(noToken.err, "level=error msg=未配置 JWT Token，请先运行 auth login 或设置 VANTOREL_JWT_TOKEN 环境变量\n");
  auto noTenant = run({"tenant", "list", "--jwt-token", "t"});
  EXPECT_EQ(noTenant.err, "level=error msg=未配置租户 UUID，请先运行 auth login 或设置 VANTOREL_TENANT_UUID 环境变量\n");
  EXPECT_EQ(noTenant.status, 1);
  EXPECT_EQ(noTenant.out, "");
}

}  // namespace
}  // namespace vantorel::testing
