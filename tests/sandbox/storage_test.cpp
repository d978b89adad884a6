// The data directory under stress: an upload that runs out of room is
// answered and leaves nothing behind, uploads cut short by a kill are
// cleared at the next start, a second sandbox on the same directory
// refuses to start, and a restart on port 0 takes the previous port again
// so the object addresses stored in content keep working.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "raw_connection.hpp"
#include "sandbox_process.hpp"
#include "support/cli_runner.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SandboxStorage : public ::testing::Test {
 protected:
  SandboxStorage() {
    std::string pattern = (fs::temp_directory_path() / "vantorel-storage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) data = pattern;
  }
  ~SandboxStorage() override {
    std::error_code ignored;
    fs::remove_all(data, ignored);
  }

  static nlohmann::json grant(const SandboxProcess& sandbox, const std::string& name) {
    return sandbox
        .platform("GET", "/api/s3/put-url?business_type=x&file_name=" + name + "&file_size=5&tenant_id=" +
                             std::string(kSandboxTenant))
        .json()["data"];
  }
  int stagedFiles() const {
    int found = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data / "objects", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(".staging-")) ++found;
    }
    return found;
  }

  fs::path data;
};

TEST_F(SandboxStorage, UploadThatRunsOutOfRoomIsAnsweredAndRemoved) {
  // A file-size limit stands in for a full disk: writes past it fail the
  // way a full disk fails them. Only the sandbox inherits it.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 2 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  SandboxProcess sandbox({"--data", data.string()});
  const bool started = sandbox.start();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(started);

  const std::string url = grant(sandbox, "big.bin")["url"];
  auto answer = sandbox.request("PUT", url.substr(sandbox.url().size()), std::string(6 << 20, 'b'),
                                {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(answer.status, 507) << answer.body;
  EXPECT_EQ(answer.json()["message"], "存储空间不足：磁盘已满，对象未保存");
  EXPECT_EQ(answer.json()["status"], -1);
  EXPECT_EQ(stagedFiles(), 0);
  // A small object still fits, and the server goes on.
  const auto small2 = grant(sandbox, "small.bin");
  EXPECT_EQ(sandbox.request("PUT", small2["url"].get<std::string>().substr(sandbox.url().size()), "hello",
                            {{"Content-Type", "application/octet-stream"}})
                .status,
            200);
}

TEST_F(SandboxStorage, UploadsCutShortByAKillAreRemovedAtTheNextStart) {
  {
    SandboxProcess sandbox({"--data", data.string()});
    ASSERT_TRUE(sandbox.start());
    const std::string url = grant(sandbox, "cut.bin")["url"];
    RawConnection raw(sandbox.port());
    raw.send("PUT " + url.substr(sandbox.url().size()) +
             " HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: 10485760\r\n\r\n");
    raw.send(std::string(1 << 20, 'c'));
    for (int i = 0; i < 200 && stagedFiles() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stagedFiles(), 1);
    sandbox.kill();
  }
  ASSERT_EQ(stagedFiles(), 1);
  SandboxProcess again({"--data", data.string()});
  ASSERT_TRUE(again.start());
  EXPECT_EQ(stagedFiles(), 0);
}

TEST_F(SandboxStorage, SecondSandboxOnOneDataDirectoryRefusesToStart) {
  SandboxProcess first({"--data", data.string()});
  ASSERT_TRUE(first.start());
  auto second = runProcess(VANTOREL_SANDBOX_PATH, {"--listen", "127.0.0.1:0", "--token", kSandboxToken,
                                                   "--tenant-uuid", kSandboxTenant, "--data", data.string()},
                           {.timeout = std::chrono::milliseconds(20000)});
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("is in use by another vantorel-sandbox (pid "), std::string::npos) << second.err;
  // The first is unharmed; once it has stopped the directory is free.
  EXPECT_EQ(first.platform("GET", std::string("/api/tenant/") + kSandboxTenant + "/course/list").status, 200);
  EXPECT_EQ(first.stop(), 0);
  SandboxProcess third({"--data", data.string()});
  EXPECT_TRUE(third.start());
}

TEST_F(SandboxStorage, RestartOnPortZeroTakesThePreviousPortAgain) {
  std::string url;
  {
    SandboxProcess sandbox({"--data", data.string()});
    ASSERT_TRUE(sandbox.start());
    url = sandbox.url();
  }
  uint16_t port = 0;
  {
    SandboxProcess sandbox({"--data", data.string()});
    ASSERT_TRUE(sandbox.start());
    EXPECT_EQ(sandbox.url(), url);
    port = sandbox.port();
    EXPECT_EQ(sandbox.stderrText().find("last served on another port"), std::string::npos);
  }
  // The previous port is taken: another one, with a warning.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  SandboxProcess moved({"--data", data.string()});
  const bool started = moved.start();
  ::close(holder);
  ASSERT_TRUE(started);
  EXPECT_NE(moved.url(), url);
  EXPECT_NE(moved.stderrText().find("last served on another port"), std::string::npos) << moved.stderrText();
}

}  // namespace
}  // namespace vantorel::testing
