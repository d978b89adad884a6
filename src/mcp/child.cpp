/*
 * Runs one command as a child process and collects its exit and both output streams under a time
 * limit, size limits and cancellation. Child::run puts any input in an in-memory file, lets
 * spawnTied fork and exec, then polls the two output pipes together with the wake pipe until both
 * streams end or stop() kills the process group. After that it reaps the child, and result.end
 * tells which way the run went. cancel() sets its flag before writing the wake byte, so a poll
 * woken by it finds the flag set.
 */
#include "mcp/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
    // Nothing more for now keeps the stream open; any other read error counts as end of file. The
    // descriptor must be non-blocking, or the read after the last bytes would wait.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The command's life is tied to the server's: it runs in a process group
// of its own (so that ending it ends all of it) and the kernel kills it when
// the thread that started it goes, which happens when the server ends for
// any reason, SIGKILL included. Between fork and exec only async-signal-safe
// calls.
Result<pid_t> spawnTied(const std::string& program, char* const* argv, int inFd, int outFd, int errFd) {
  // Read before the fork: the child compares getppid() with this to notice a parent that has
  // already gone.
  const pid_t parent = ::getpid();
  int report[2];  // exec failure: the child writes its errno here
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(osFailure("cannot create a pipe", errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(osFailure("cannot run " + program, err));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the server ended before the line above
    ::setpgid(0, 0);
    const int in = inFd >= 0 ? inFd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
      const int e = errno;
      [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    // Ignored signals and the blocked mask are inherited through execve, so both are reset for the
    // command.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv, environ);
    const int e = errno;
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  // A successful exec closes the child's write end, so read returns 0; a failed one delivers a
  // whole errno. Waiting here also means setpgid has run before the caller can signal the group.
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(osFailure("cannot run " + program, childErr));
  }
  return pid;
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
                               const ChildLimits& limits, const std::function<void(std::string_view)>& onErrLine,
                               const std::function<void()>& onIdle, std::string_view input) {
  if (wake_[0] < 0) return fail("cannot create a pipe");
  // Standard input is a nameless file holding all of `input`: nobody else
  // can open it, and the command reads it at its own pace (no pipe to feed).
  int inFd = -1;
  if (!input.empty()) {
    inFd = ::memfd_create("vantorel-mcp-input", MFD_CLOEXEC);
    if (inFd < 0) return fail(osFailure("cannot create the command's input", errno));
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(inFd, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = errno;
        ::close(inFd);
        return fail(osFailure("cannot write the command's input", e));
      }
      done += static_cast<std::size_t>(n);
    }
    ::lseek(inFd, 0, SEEK_SET);
  }
  Pipe out, err;
  if (!out.open() || !err.open()) return fail(osFailure("cannot create a pipe", errno));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto spawned = spawnTied(program, argv.data(), inFd, out.fd[1], err.fd[1]);
  if (inFd >= 0) ::close(inFd);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  // The parent's copies of the write ends must go, or read would never report end of file.
  out.closeEnd(1);
  err.closeEnd(1);
  ::fcntl(out.fd[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err.fd[0], F_SETFL, O_NONBLOCK);

  ChildResult result;
  std::size_t outTotal = 0, errTotal = 0;
  std::size_t errScanned = 0;  // bytes of result.err already split into lines
  bool outOpen = true, errOpen = true;
  const auto deadline = Clock::now() + limits.timeout;

  // The negative pid addresses the whole process group. Setting result.end also ends the poll loop
  // and makes the waitpid below block.
  auto stop = [&](ChildEnd why) {
    result.end = why;
    ::kill(-pid, SIGKILL);
  };

  // End of file comes only when every holder of a write end has closed it, so a descendant that
  // keeps one open can prolong this loop up to the deadline.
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
    // With 90 s left and a tick of 250 this waits 250 ms; a tick of 0 becomes 1, and the 60000 cap
    // keeps the value within int.
    const long long wait = std::min<long long>({left.count(), 60000, std::max<long long>(limits.tick.count(), 1)});
    int ready = ::poll(fds, 3, static_cast<int>(wait));
    if (onIdle) onIdle();
    if (ready < 0 && errno != EINTR) {
      stop(ChildEnd::Signalled);
      break;
    }
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) outOpen = drain(out.fd[0], result.out, outTotal);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      errOpen = drain(err.fd[0], result.err, errTotal);
      // Passes on complete lines only: "ab\ncd" yields "ab" and sets errScanned to 3, leaving "cd"
      // for later. The view points into result.err, which may reallocate on the next drain, so a
      // callback must copy what it keeps.
      for (std::size_t nl; (nl = result.err.find('\n', errScanned)) != std::string::npos; errScanned = nl + 1) {
        if (onErrLine) onErrLine(std::string_view(result.err).substr(errScanned, nl - errScanned));
      }
    }
    // Checked after draining: exactly maxStdout bytes pass, one more stops the run.
    if (outTotal > limits.maxStdout) {
      stop(ChildEnd::TooMuchOutput);
    } else if (errTotal > limits.maxStderr) {
      stop(ChildEnd::TooMuchErrorOutput);
    }
  }

  // The command may outlive its pipes; cancellation and the time limit still
  // apply while it is reaped.
  int status = 0;
  for (;;) {
    // While nothing has cut the run short this only looks; after a kill it may block, since
    // SIGKILL ends the child.
    pid_t reaped = ::waitpid(pid, &status, result.end == ChildEnd::Exited ? WNOHANG : 0);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) break;
    if (reaped < 0) continue;
    if (cancelled_) {
      stop(ChildEnd::Cancelled);
    } else if (Clock::now() >= deadline) {
      stop(ChildEnd::TimedOut);
    } else {
      // Waits at most 20 ms between looks, less when cancel() writes to the wake pipe.
      pollfd wake{wake_[0], POLLIN, 0};
      ::poll(&wake, 1, 20);
    }
  }
  if (result.end == ChildEnd::Exited) {
    // A last line without a newline is delivered here; runs that were cut short skip it.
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
