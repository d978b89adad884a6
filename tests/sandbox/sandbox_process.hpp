#pragma once
// Runs the real vantorel-sandbox for a test: starts it on 127.0.0.1 port 0,
// waits for its ready line and stops it (SIGTERM, or SIGKILL on request).
// Its stderr goes to a file in the data directory's parent so a chatty
// server can never block on a full pipe.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel::testing {

inline constexpr const char* kSandboxToken = "sandbox-token-0123456789";
inline constexpr const char* kSandboxTenant = "6f1c2a3b-0000-4000-8000-00000000a001";

class SandboxProcess {
 public:
  /// Extra flags such as {"--data", dir}; token, tenant and --listen are added.
  explicit SandboxProcess(std::vector<std::string> extraArgs = {}, std::string token = kSandboxToken);
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  /// Starts the process; false (with a test failure) when no ready line came.
  bool start();
  /// SIGTERM and wait; returns the exit status (-N for signal N).
  int stop();
  /// SIGKILL and wait.
  void kill();

  const std::string& url() const { return url_; }
  /// The only Authorization value the sandbox accepts.
  const std::string& token() const { return token_; }
  uint16_t port() const { return port_; }
  std::string stderrText() const;

  /// A request to the running sandbox (HTTP/1.1, Connection: close).
  struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
    nlohmann::json json() const;
  };
  Answer request(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
  /// A platform request carrying the sandbox's token.
  Answer platform(const std::string& method, const std::string& target, const std::string& body = {},
                  const std::string& contentType = "application/json") const;

 private:
  std::vector<std::string> args_;
  std::string token_;
  std::filesystem::path logDir_;
  pid_t pid_ = -1;
  std::string url_;
  uint16_t port_ = 0;
};

}  // namespace vantorel::testing
