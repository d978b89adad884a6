/*
 * Runs a sandbox server as a child process and talks to it over HTTP. start() spawns it with
 * stdout on a pipe and stderr in a log file, then reads the address it prints, which gives the
 * port that request() and platform() connect to. The process id is the shared state: it is
 * positive only while there is a child to reap, and stop(), kill() and the destructor all go by
 * it. openClassroom() builds on platform() to create a chain of records.
 */
#include "sandbox_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/cli_runner.hpp"

// POSIX leaves it to the program to declare this; the child is started with the test's own
// environment.
extern char** environ;

namespace vantorel::testing {

SandboxProcess::SandboxProcess(std::vector<std::string> extraArgs, std::string token)
    : args_(std::move(extraArgs)), token_(std::move(token)) {
  // mkdtemp writes the final name over the X characters, so it needs a modifiable string. logDir_
  // stays empty if it fails.
  std::string base = (std::filesystem::temp_directory_path() / "vantorel-sandbox-log-XXXXXX").string();
  if (::mkdtemp(base.data()) != nullptr) logDir_ = base;
}

SandboxProcess::~SandboxProcess() {
  // A server that died on its own (a crash, a sanitizer report) or that
  // does not end cleanly on SIGTERM fails the test, with its log shown.
  if (pid_ > 0) {
    // Only reached while a child is still recorded, so a test that called stop() or kill() itself
    // is not failed here. The log is read before the directory is removed below.
    if (const int status = stop(); status != 0) {
      ADD_FAILURE() << "the sandbox ended with status " << status << "; stderr:\n" << stderrText();
    }
  }
  std::error_code ignored;
  if (!logDir_.empty()) std::filesystem::remove_all(logDir_, ignored);
}

bool SandboxProcess::start() {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy made on descriptor 1,
  // because dup2 does not carry the flag over.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return false;
  }
  const std::string logPath = (logDir_ / "stderr.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  initChildAttributes(attr, false);

  // Port 0 lets the system choose a free port, so tests can run side by side; the real one is
  // learned from the ready line.
  std::vector<std::string> all = {VANTOREL_SANDBOX_PATH, "--listen", "127.0.0.1:0", "--token", token_,
                                  "--tenant-uuid", kSandboxTenant};
  all.insert(all.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must not change or go away before the
  // spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, VANTOREL_SANDBOX_PATH, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // After a failed spawn the id is unspecified, and a stray positive value would be signalled
    // later.
    pid_ = -1;
    ADD_FAILURE() << "cannot start the sandbox";
    return false;
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The line may arrive in pieces, so reading goes on until a newline. Polling in 200 ms steps
  // lets the deadline be checked even when the child prints nothing.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    // Zero means the child closed its stdout, usually by exiting. That can only show because the
    // parent has closed its own write end.
    if (got <= 0) break;
    line.append(buf, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  if (line.find('\n') == std::string::npos) {
    // pid_ stays set here, so the destructor still ends the child.
    ADD_FAILURE() << "no ready line from the sandbox; stderr:\n" << stderrText();
    return false;
  }
  url_ = line.substr(0, line.find('\n'));
  port_ = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  return true;
}

// Waits without a time limit. An exit code is returned as it is and a signal as its negative, so a
// child ended by SIGTERM itself gives -15; -1 also stands for no child.
int SandboxProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the id may be reused by the system and must not be signalled again.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

void SandboxProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string SandboxProcess::stderrText() const {
  std::ifstream in(logDir_ / "stderr.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

nlohmann::json SandboxProcess::Answer::json() const {
  // Malformed text gives a discarded value instead of an exception.
  return nlohmann::json::parse(body, nullptr, false);
}

SandboxProcess::Answer SandboxProcess::request(const std::string& method, const std::string& target,
                                               const std::string& body,
                                               const std::vector<std::pair<std::string, std::string>>& headers) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.body = body;
  for (const auto& [name, value] : headers) req.set_header(name, value);
  // A caller's own Content-Type wins; JSON is only assumed for a body sent without one.
  if (!body.empty() && !req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
  auto result = client.send(req);
  Answer answer;
  // When no response arrives the status stays 0, which no HTTP answer has.
  if (!result) return answer;
  answer.status = result->status;
  answer.body = result->body;
  answer.contentType = result->get_header_value("Content-Type");
  return answer;
}

SandboxProcess::Answer SandboxProcess::platform(const std::string& method, const std::string& target,
                                                const std::string& body, const std::string& contentType) const {
  return request(method, target, body, {{"Authorization", token_}, {"Content-Type", contentType}});
}

std::string openClassroom(const SandboxProcess& sandbox) {
  const std::string api = std::string("/api/tenant/") + kSandboxTenant;
  const std::string form = "application/x-www-form-urlencoded";
  // Posts a form and returns the new record's id as text, ready for the next body or path. Each
  // record needs its parent's id, so the order below is fixed.
  auto created = [&](const std::string& path, const std::string& body) {
    return std::to_string(sandbox.platform("POST", api + path, body, form).json()["data"]["id"].get<int64_t>());
  };
  const std::string course = created("/course/create", "name=c&type=1");
  const std::string chapter = created("/chapter/create", "name=ch&course_id=" + course);
  const std::string scenario = created("/scenario/create", "name=s&type=1&chapter_id=" + chapter);
  return created("/scenario/" + scenario + "/preview", "");
}

}  // namespace vantorel::testing
