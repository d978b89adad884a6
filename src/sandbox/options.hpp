#pragma once
// The sandbox's command line, declared once: main() parses with it and the
// manual page vantorel-sandbox(1) is generated from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace vantorel::sandbox {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string token;
  std::string tenant;
  std::string data;
  int64_t headerTimeoutMs = 10000;
  int threads = 2;
  int64_t presignSeconds = 3600;
  int64_t wsIdleTimeoutMs = 30000;
  int64_t wsConnectTimeoutMs = 25000;
  std::size_t maxConnections = 1024;
  std::string adminToken;
  std::size_t requestLogEntries = 10000;
  std::size_t requestLogBytes = 32 * 1024 * 1024;
  std::size_t jobWorkers = 2;
};

/// What the program is, for its help and its manual page.
inline constexpr const char* kSummary = "vantorel-sandbox: a local, stateful stand-in for the 岚桉课堂 platform";

/// Declares every option (and --version) on `cli`, bound to `options`.
void declareOptions(CLI::App& cli, Options& options);

}  // namespace vantorel::sandbox
