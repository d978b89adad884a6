// The manual pages of all three programs as generated for the packages:
// dated from the build's source date (SOURCE_DATE_EPOCH) and reproducible,
// free of warnings as man(1) renders them, and in step with the options
// the programs really accept and the environment the CLI really reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/cli_runner.hpp"

namespace vantorel::testing {
namespace {

const std::vector<std::string> kEnv{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The page as plain text, `checked`: with groff's warnings on stderr.
ProcessResult render(const std::filesystem::path& page, bool checked = false) {
  std::vector<std::string> args{"-K", "utf-8", "-T", "utf8", "-P-bou", "-man", "-ww", "-rLL=5000n"};
  if (checked) args = {"-K", "utf-8", "-T", "utf8", "-man", "-ww", "-z", "-rLL=80n"};
  args.push_back(page.string());
  return runProcess("/usr/bin/groff", args, ProcessOptions{.env = kEnv});
}

class ManualPages : public CliTest {
 protected:
  /// Runs the generator as the build does, with `epoch` as the source date.
  std::filesystem::path generate(const std::string& name, const std::string& epoch) {
    const auto dir = home() / name;
    std::filesystem::create_directories(dir);
    auto r = runProcess(VANTOREL_DOCGEN, {dir.string()},
                        ProcessOptions{.env = {"PATH=/usr/bin:/bin", "SOURCE_DATE_EPOCH=" + epoch}});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }
};

TEST_F(ManualPages, DatedFromTheSourceDateAndReproducible) {
  const auto first = generate("first", "1000000000");
  const auto second = generate("second", "1000000000");
  const auto later = generate("later", "1700000000");
  for (const char* page : {"vantorel-cli.1", "vantorel-sandbox.1", "vantorel-mcp.1"}) {
    const std::string text = readFile(first / page);
    EXPECT_EQ(text, readFile(second / page)) << page;
    const std::string title = text.substr(0, text.find('\n'));
    EXPECT_NE(title.find(" 1 \"2001-09-09\" "), std::string::npos) << title;
    EXPECT_NE(readFile(later / page).find(" 1 \"2023-11-14\" "), std::string::npos) << page;
    auto checked = render(first / page, true);
    EXPECT_EQ(checked.status, 0) << page;
    EXPECT_EQ(checked.err, "") << page;
  }
  // The pages the build made and compressed for the packages.
  for (const char* page : {"vantorel-cli.1", "vantorel-sandbox.1", "vantorel-mcp.1"}) {
    const std::filesystem::path built = std::filesystem::path(VANTOREL_DOC_DIR) / page;
    auto unpacked = runProcess("/bin/gzip", {"-dc", built.string() + ".gz"}, ProcessOptions{.env = kEnv});
    EXPECT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(unpacked.out, readFile(built)) << page;
    EXPECT_EQ(readFile(built).find(".TH VANTOREL"), 0u) << page;
    EXPECT_EQ(readFile(built).find(" 1 \"\" "), std::string::npos) << page;
  }
}

// Every option the sandbox's own help lists is in its page, and every
// option the MCP server's page documents is one the server accepts.
TEST_F(ManualPages, ProgramPagesFollowTheirOptions) {
  if (!std::filesystem::exists(VANTOREL_SANDBOX_PATH) || !std::filesystem::exists(VANTOREL_MCP_PATH)) {
    GTEST_SKIP() << "vantorel-sandbox and vantorel-mcp are not built";
  }
  const auto dir = generate("pages", "1000000000");
  const std::string sandboxPage = render(dir / "vantorel-sandbox.1").out;
  auto help = runProcess(VANTOREL_SANDBOX_PATH, {"--help"}, ProcessOptions{.env = kEnv});
  EXPECT_EQ(help.status, 0) << help.err;
  const std::regex optionName(R"(--[a-z][a-z-]+)");
  std::size_t options = 0;
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), optionName); it != std::sregex_iterator();
       ++it, ++options) {
    EXPECT_NE(sandboxPage.find(it->str()), std::string::npos) << it->str();
  }
  EXPECT_GE(options, 8u) << help.out;
  for (const char* expected : {"[required]", "[default: 127.0.0.1:0]", "HOST:PORT", "vantorel-cli(1)"}) {
    EXPECT_NE(sandboxPage.find(expected), std::string::npos) << expected;
  }

  const std::string mcpPage = render(dir / "vantorel-mcp.1").out;
  const auto start = mcpPage.find("\nOPTIONS\n");
  const auto end = mcpPage.find("\nTOOLS\n");
  ASSERT_NE(start, std::string::npos) << mcpPage;
  ASSERT_NE(end, std::string::npos) << mcpPage;
  // "--name VALUE" items, each given to the server before --version.
  const std::regex item(R"(\n       (--[a-z-]+)(?: ([A-Z]+))?)");
  const std::string section = mcpPage.substr(start, end - start);
  options = 0;
  for (auto it = std::sregex_iterator(section.begin(), section.end(), item); it != std::sregex_iterator();
       ++it, ++options) {
    std::vector<std::string> args{(*it)[1].str()};
    if ((*it)[2].matched) args.push_back("7");
    args.push_back("--version");
    auto r = runProcess(VANTOREL_MCP_PATH, args, ProcessOptions{.env = kEnv});
    EXPECT_EQ(r.status, 0) << args.front() << r.err;
  }
  EXPECT_GE(options, 6u) << section;
}

// The environment section names every variable the CLI reads, proxies and
// CA settings as the transport honours them.
TEST_F(ManualPages, CliPageDocumentsTheEnvironment) {
  const std::string text = render(std::filesystem::path(VANTOREL_DOC_DIR) / "vantorel-cli.1").out;
  const auto start = text.find("\nENVIRONMENT\n");
  const auto end = text.find("\nFILES\n");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string section = text.substr(start, end - start);
  for (const char* name : {"VANTOREL_JWT_TOKEN", "VANTOREL_TENANT_UUID", "VANTOREL_BASE_URL", "VANTOREL_DEBUG",
                           "VANTOREL_NO_PROGRESS", "XDG_CONFIG_HOME", "SSL_CERT_FILE", "SSL_CERT_DIR",
                           "HTTPS_PROXY, https_proxy", "HTTP_PROXY, http_proxy", "NO_PROXY, no_proxy",
                           "upper-case name wins", "api (or 1, or true)", "Any other value changes nothing"}) {
    EXPECT_NE(section.find(name), std::string::npos) << name;
  }
  // The built-in commands are documented beside the tree's.
  for (const char* command : {"\n   vantorel-cli help\n", "\n   vantorel-cli completion\n"}) {
    EXPECT_NE(text.find(command), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace vantorel::testing
