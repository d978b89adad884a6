// The terminal progress line: its text, and one line shared by transfers on
// several threads while other output goes around it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/progress.hpp"
#include "support/stderr_lines.hpp"

namespace vantorel {
namespace {

using std::chrono::milliseconds;

TEST(ProgressLine, Text) {
  struct Case {
    int64_t sent, total;
    milliseconds elapsed;
    std::vector<std::string> parts;
  };
  const int64_t KiB = 1024, MiB = KiB * KiB;
  const std::vector<Case> cases = {
      {0, 14, milliseconds{0}, {"上传 0 B / 14 B"}},
      {0, 14, milliseconds{500}, {"上传 0 B / 14 B"}},
      {512 * KiB, 2 * MiB, milliseconds{1000}, {"上传 512.0 KiB / 2.0 MiB", "512.0 KiB/s", "剩余 0:03"}},
      {MiB, 3601 * MiB, milliseconds{1000}, {"上传 1.0 MiB / 3.5 GiB", "1.0 MiB/s", "剩余 1:00:00"}},
      {1536, 1536, milliseconds{3}, {"上传 1.5 KiB / 1.5 KiB", "500.0 KiB/s", "剩余 0:00"}},
  };
  for (const auto& c : cases) EXPECT_EQ(progress::describe(c.sent, c.total, c.elapsed), c.parts) << c.sent;
  EXPECT_EQ(progress::columns("上传 1 B"), 8u);
  EXPECT_EQ(progress::columns(""), 0u);
}

/// Where writeAround() sends other output in this test.
int otherFd = -1;
void writeOther(std::string_view bytes) { ASSERT_EQ(::write(otherFd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

TEST(ProgressLine, OffItWritesExactlyWhatItIsGiven) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  otherFd = fds[1];
  {
    progress::Transfer meter(100);
    meter.advance(50);
    progress::writeAround("line\n", &writeOther);
  }
  ::close(fds[1]);
  char buffer[64];
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, std::size_t(std::max<ssize_t>(n, 0))), "line\n");
}

TEST(ProgressLine, TransfersOnSeveralThreadsShareOneLineThatOtherOutputGoesAround) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  otherFd = fds[1];
  std::string seen;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, std::size_t(n));
  });

  progress::showOn(fds[1]);
  constexpr int kThreads = 4, kLines = 25;
  std::vector<std::thread> uploads;
  for (int t = 0; t < kThreads; ++t) {
    uploads.emplace_back([] {
      progress::Transfer meter(1000);
      for (int i = 0; i < kLines; ++i) {
        meter.advance(40);
        progress::writeAround("entry\n", &writeOther);
      }
    });
  }
  for (auto& u : uploads) u.join();
  progress::showOn(-1);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  int draws = 0;
  auto rest = testing::withoutProgressLine(seen, draws);
  ASSERT_TRUE(rest.has_value()) << seen;
  std::string expected;
  for (int i = 0; i < kThreads * kLines; ++i) expected += "entry\n";
  EXPECT_EQ(*rest, expected);
  EXPECT_GE(draws, 1);
  // The line is gone at the end: the output ends with an erase.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), '\r');
  EXPECT_EQ(seen.find("\r上传 0 B / 1000 B"), 0u);
}

}  // namespace
}  // namespace vantorel
