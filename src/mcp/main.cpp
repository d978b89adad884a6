// vantorel-mcp: the commands of vantorel-cli as tools for AI assistants,
// served over standard input and output. Start-up only builds the tool list:
// no network, no credentials file, until a tool is called.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "command/root.hpp"
#include "mcp/extra_tools.hpp"
#include "mcp/local_files.hpp"
#include "mcp/options.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"

namespace {

using vantorel::mcp::ServerOptions;

// Bounds the unfinished line kept between reads: 16 MiB, or 256 full reads of the 65536-byte
// buffer.
constexpr std::size_t kMaxLine = 16u << 20;

// Finds the command next to this executable through /proc, whatever the working directory is; the
// bare name is left when the link cannot be read.
std::string besideSelf() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "vantorel-cli";
  return (self.parent_path() / "vantorel-cli").string();
}

// strtoll() reports overflow only through errno, so errno is cleared first. The whole text must be
// digits after an optional sign: "30" passes, while "30s", "", "0" and "-5" fail.
bool positiveNumber(const char* text, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out > 0;
}

// Writes to standard error because standard output carries protocol messages; main() returns the 2
// as exit status.
int usageError(const std::string& message) {
  std::fprintf(stderr, "vantorel-mcp: %s\n%s", message.c_str(), vantorel::mcp::usageText().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away must not kill the server mid-write.
  std::signal(SIGPIPE, SIG_IGN);

  ServerOptions options;
  std::vector<std::string> allowDirs;  // checked once the command line is read (--version still wins)
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advances i past the value, so the loop does not read it again as an option; null when the
    // command line ends first. The next word is taken as it is, even one that starts with "--".
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long long number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(vantorel::mcp::usageText().c_str(), stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("vantorel-mcp %s\n", VANTOREL_VERSION);
      return 0;
    } else if (arg == "--read-only") {
      options.readOnly = true;
    } else if (arg == "--allow-dir") {
      const char* dir = value();
      if (!dir) return usageError("--allow-dir needs a directory");
      allowDirs.emplace_back(dir);
    } else if (arg == "--cli") {
      const char* path = value();
      if (!path) return usageError("--cli needs a path");
      options.cliPath = path;
    } else if (arg == "--timeout" || arg == "--page-size" || arg == "--max-running" ||
               arg == "--progress-interval-ms") {
      const char* text = value();
      if (!text || !positiveNumber(text, number)) return usageError(fmt::format("{} needs a positive number", arg));
      if (arg == "--timeout") {
        options.limits.timeout = std::chrono::seconds(number);
      } else if (arg == "--page-size") {
        options.pageSize = static_cast<std::size_t>(number);
      } else if (arg == "--max-running") {
        options.maxRunning = static_cast<std::size_t>(number);
      } else {
        options.progressInterval = std::chrono::milliseconds(number);
      }
    } else {
      return usageError(fmt::format("unknown argument {}", arg));
    }
  }
  for (const auto& dir : allowDirs) {
    auto canonical = vantorel::mcp::canonicalDirectory(dir);
    if (!canonical) return usageError("--allow-dir " + canonical.error().text);
    options.allowDirs.push_back(*canonical);
  }
  if (options.cliPath.empty()) options.cliPath = besideSelf();

  const auto root = vantorel::command::rootCommand();
  std::mutex outMutex;
  // Call threads and the reading loop both send through this writer. The lock and the single write
  // of message plus line break keep one message from landing inside another, and the flush hands
  // it to the client at once.
  vantorel::mcp::Server server(options, vantorel::mcp::buildTools(root, vantorel::mcp::extraTools()), [&](const std::string& message) {
    std::lock_guard lock(outMutex);
    std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });

  // One message per line; a line beyond the bound is answered and skipped.
  std::string pending;
  bool skipping = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of input; any other read error ends the loop the same way.
    if (n <= 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      // The line break that ends an oversized line only clears the skipping state below; the tail
      // before it is dropped.
      if (!skipping) {
        pending.append(buf + start, i - start);
        server.handleLine(pending);
      }
      pending.clear();
      skipping = false;
      start = i + 1;
    }
    // Keeps the start of a line that continues in the next read; a line split over three reads is
    // joined here twice and completed above.
    if (!skipping) pending.append(buf + start, static_cast<std::size_t>(n) - start);
    if (pending.size() > kMaxLine) {
      pending.clear();
      if (!skipping) server.rejectOversizedLine();
      skipping = true;
    }
  }
  // The last line may end with the input instead of a line break.
  if (!skipping && !pending.empty()) server.handleLine(pending);
  // Cancels the running calls and joins their threads while the writer and its mutex still exist.
  server.shutdown();
  return 0;
}
