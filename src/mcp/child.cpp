#include "mcp/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>


extern char** environ;

namespace vantorel::mcp {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { closeBoth(); }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void closeBoth() {
    closeEnd(0);
    closeEnd(1);
  }
};

std::string osFailure(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Reads what is available on `fd` into `into`; false at end of file.
bool drain(int fd, std::string& into, std::size_t& total) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

Child::Child() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Child::~Child() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::cancel() {
  cancelled_ = true;
  if (wake_[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
  }
}

Result<ChildResult> Child::run(const std::string& program, const std::vector<std::string>& args,
                               const ChildLimits& limits, const std::function<void(std::string_view)>& onErrLine) {
  if (wake_[0] < 0) return fail("cannot create a pipe");
  Pipe out, err;
  if (!out.open() || !err.open()) return fail(osFailure("cannot create a pipe", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that ending the command ends all of it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return fail(osFailure("cannot run " + program, spawned));
  out.closeEnd(1);
  err.closeEnd(1);
  ::fcntl(out.fd[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err.fd[0], F_SETFL, O_NONBLOCK);

  ChildResult result;
  std::size_t outTotal = 0, errTotal = 0;
  std::size_t errScanned = 0;  // bytes of result.err already split into lines
  bool outOpen = true, errOpen = true;
  const auto deadline = Clock::now() + limits.timeout;

  auto stop = [&](ChildEnd why) {
    result.end = why;
    ::kill(-pid, SIGKILL);
  };

  while ((outOpen || errOpen) && result.end == ChildEnd::Exited) {
    if (cancelled_) {
      stop(ChildEnd::Cancelled);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      stop(ChildEnd::TimedOut);
      break;
    }
    pollfd fds[3] = {{out.fd[0], short(outOpen ? POLLIN : 0), 0},
                     {err.fd[0], short(errOpen ? POLLIN : 0), 0},
                     {wake_[0], POLLIN, 0}};
    int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) {
      stop(ChildEnd::Signalled);
      break;
    }
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) outOpen = drain(out.fd[0], result.out, outTotal);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      errOpen = drain(err.fd[0], result.err, errTotal);
      for (std::size_t nl; (nl = result.err.find('\n', errScanned)) != std::string::npos; errScanned = nl + 1) {
        if (onErrLine) onErrLine(std::string_view(result.err).substr(errScanned, nl - errScanned));
      }
    }
    if (outTotal > limits.maxStdout || errTotal > limits.maxStderr) stop(ChildEnd::TooMuchOutput);
  }

  // The command may outlive its pipes; cancellation and the time limit still
  // apply while it is reaped.
  int status = 0;
  for (;;) {
    pid_t reaped = ::waitpid(pid, &status, result.end == ChildEnd::Exited ? WNOHANG : 0);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) break;
    if (reaped < 0) continue;
    if (cancelled_) {
      stop(ChildEnd::Cancelled);
    } else if (Clock::now() >= deadline) {
      stop(ChildEnd::TimedOut);
    } else {
      pollfd wake{wake_[0], POLLIN, 0};
      ::poll(&wake, 1, 20);
    }
  }
  if (result.end == ChildEnd::Exited) {
    if (errScanned < result.err.size() && onErrLine) onErrLine(std::string_view(result.err).substr(errScanned));
    if (WIFEXITED(status)) {
      result.exitStatus = WEXITSTATUS(status);
    } else {
      result.end = ChildEnd::Signalled;
      result.exitStatus = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
  }
  return result;
}

}  // namespace vantorel::mcp
