/*
 * Runs a program as a child process with its own standard streams, environment, working directory
 * and time limit, and gives tests its output and exit status. CliTest::run builds the environment
 * around a temporary home and hands it to runProcess, which spawns the child, feeds and drains its
 * streams in one poll loop, then reaps it. Descriptors are owned by Fd, so early returns close
 * them. The child leads its own process group, which lets a time-out kill its descendants in that
 * group too.
 */
#include "cli_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vantorel::testing {
namespace {

/// Closes its descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so only one object ever closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

bool makePipe(Pipe& p) {
  int fds[2];
  // CLOEXEC: only the dup2'ed copies may reach the child, or it would keep
  // its own stdin open and never see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

/// A pseudo-terminal in place of a pipe: `read` is the master side.
bool makeTerminal(Pipe& p) {
  int master = -1, slave = -1;
  // Raw mode turns off output processing, so a "\n" the child writes is not read back as "\r\n".
  struct termios raw {};
  ::cfmakeraw(&raw);
  if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return false;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  p.read = Fd(master);
  p.write = Fd(slave);
  return true;
}

// The error number is a parameter because posix_spawn returns its error instead of setting errno.
std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

// Ignored signals and the signal mask survive exec, so both are set explicitly: runProcess ignores
// SIGPIPE in this process, and the child must not inherit that. The caller destroys the
// attributes.
void initChildAttributes(posix_spawnattr_t& attr, bool ownProcessGroup) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownProcessGroup) {
    // Group 0 means a new group whose id is the child's pid, which is what makes kill(-pid) work.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
}

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args, const ProcessOptions& options) {
  ProcessResult result;
  Pipe in, out, err;
  if (!makePipe(in) || !makePipe(out) || !(options.stderrTerminal ? makeTerminal(err) : makePipe(err))) {
    result.spawnError = errnoText("pipe", errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  initChildAttributes(attr, true);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The child gets exactly these variables; nothing is inherited from the test's own environment.
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.spawnError = errnoText(("spawn " + path).c_str(), rc);
    return result;
  }
  // The parent must drop its copies of the child's ends: while it held a write end, reading the
  // output would never reach end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  // A child that exits without reading its stdin must not kill the test
  // with SIGPIPE; the write then fails with EPIPE, which ends the input.
  static const bool sigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipeIgnored;

  const std::string input = options.stdinText.value_or("");
  std::size_t written = 0;
  // Absent and empty input are treated alike: the child sees end of file at once.
  if (input.empty()) in.write.reset();
  // Non-blocking, so that a large input to a child that is itself blocked on output cannot stall
  // the loop.
  for (Fd* fd : {&in.write, &out.read, &err.read})
    if (fd->get() >= 0) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    // Closed streams are left out of the poll set, so the indices shift: with stdout closed and
    // the others open, stderr is 0, stdin is 1 and outIdx stays -1.
    if (out.read.get() >= 0) fds[outIdx = n++] = {out.read.get(), POLLIN, 0};
    if (err.read.get() >= 0) fds[errIdx = n++] = {err.read.get(), POLLIN, 0};
    if (in.write.get() >= 0) fds[inIdx = n++] = {in.write.get(), POLLOUT, 0};

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!result.timedOut && left.count() <= 0) {
      // Killing the group closes every write end the child's family holds,
      // so the loop then drains what is buffered and ends.
      ::kill(-pid, SIGKILL);
      result.timedOut = true;
      in.write.reset();
      continue;
    }
    // With 2500 ms left this waits at most 1000, with 300 left at most 300; the deadline is then
    // checked again. After a time-out the remaining time is no longer used.
    int ready = ::poll(fds, nfds_t(n), result.timedOut ? 1000 : int(std::min<long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);
      result.spawnError = errnoText("poll", errno);
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      // Any event counts, not just POLLIN, because a hang-up may be reported alone and only the
      // read reveals the end.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        into.append(buf, std::size_t(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // End of file or a real error closes the stream. A terminal master reports EIO, not 0,
        // once the slave side is closed everywhere.
        fd.reset();
      }
    };
    drain(outIdx, out.read, result.out);
    drain(errIdx, err.read, result.err);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t put = ::write(in.write.get(), input.data() + written, input.size() - written);
      if (put > 0) written += std::size_t(put);
      // Closing after the last byte gives the child its end of file; a partial write keeps its
      // place in `written` for the next round.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.write.reset();
    }
  }

  // The output can end before the process does (it may close both streams
  // and linger), so the time-out still applies while reaping it.
  int wstatus = 0;
  for (;;) {
    // Once the group has been killed, blocking is fine; before that, WNOHANG lets the deadline be
    // checked about every 5 ms.
    pid_t done = ::waitpid(pid, &wstatus, result.timedOut ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.spawnError = errnoText("waitpid", errno);
      return result;
    }
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        result.timedOut = true;
      } else {
        ::poll(nullptr, 0, 5);
      }
    }
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // Death by a signal is reported as a negative number, so SIGKILL gives -9 and cannot be
    // confused with an exit code of 0 to 255.
    result.status = -WTERMSIG(wstatus);
  }
  return result;
}

// ---- CliTest ----------------------------------------------------------------

CliTest::CliTest() {
  std::string base = (std::filesystem::temp_directory_path() / "vantorel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place. On failure home_ stays empty, which the destructor takes as
  // nothing to remove.
  if (::mkdtemp(base.data()) == nullptr) {
    ADD_FAILURE() << errnoText("mkdtemp", errno);
    return;
  }
  home_ = base;
  std::filesystem::create_directories(configHome());
}

CliTest::~CliTest() {
  if (home_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

void CliTest::writeConfig(std::string_view token, std::string_view tenant) {
  std::filesystem::create_directories(configPath().parent_path());
  nlohmann::json config = {{"jwt_token", token}, {"tenant_uuid", tenant}};
  std::ofstream file(configPath(), std::ios::binary | std::ios::trunc);
  file << config.dump();
  ASSERT_TRUE(file.good()) << "cannot write " << configPath();
}

ProcessResult CliTest::run(const std::vector<std::string>& args, const RunOptions& options) {
  ProcessOptions po;
  std::map<std::string, std::string> vars;
  const char* path = std::getenv("PATH");
  vars["PATH"] = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  vars["HOME"] = home_.string();
  vars["XDG_CONFIG_HOME"] = configHome().string();
  // Sanitizer settings belong to the build being tested, not to the
  // program's configuration, so they pass through.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) vars[name] = v;
  // The test's own variables come after the defaults, so they can override even PATH or HOME; the
  // map keeps one entry per name.
  for (const auto& [k, v] : env) vars[k] = v;
  for (const auto& [k, v] : vars) po.env.push_back(k + "=" + v);
  po.stdinText = options.stdinText;
  po.cwd = options.cwd;
  po.timeout = options.timeout;
  po.stderrTerminal = options.stderrTerminal;

  ProcessResult r = runProcess(program, args, po);
  // These checks do not stop the test, so the caller still receives the result.
  EXPECT_EQ(r.spawnError, "") << "running " << program;
  EXPECT_FALSE(r.timedOut) << program << " was killed after " << options.timeout.count() << " ms";
  return r;
}

}  // namespace vantorel::testing
