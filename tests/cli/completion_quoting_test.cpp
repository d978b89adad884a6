// File names with spaces, typed quoted or escaped, completed by the real
// shells through the real line editors: the tab key pressed in an
// interactive bash and zsh on a pseudo-terminal, and fish's own
// `complete -C`. What the program's scripts make of a line is compared with
// what the shell's own file completion makes of the same word.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/cli_runner.hpp"

namespace vantorel::testing {
namespace {

/// An interactive shell on a pseudo-terminal. After `setup` it must print
/// "READY"; a key bound to Ctrl-T must print the line as "<<line>>".
class PtyShell {
 public:
  // Starts the shell, types the setup line and waits for its sign of life. Check ready() before
  // using the object: a failed fork or a silent shell is not reported in another way.
  PtyShell(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::filesystem::path& cwd, const std::string& setup) {
    // Wide enough that the completed lines do not wrap, since wrapping would mix line breaks into
    // the editor's output.
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 250;
    // In the child, the terminal becomes stdin, stdout and stderr; the parent gets the other end
    // in fd_. On failure pid_ is -1 and ready_ stays false.
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      // The child leaves through _exit on failure. Returning would let a second copy of the test
      // process carry on with the tests.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      // execve wants arrays of pointers closed by a null pointer. They point into the caller's
      // strings, which stay alive until the new program takes over.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      std::vector<char*> vars;
      for (const auto& e : env) vars.push_back(const_cast<char*>(e.c_str()));
      vars.push_back(nullptr);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    if (pid_ > 0) {
      write(setup + "\n");
      // The terminal normally turns "\n" into "\r\n"; the second search covers one that does not.
      // It still sees the same text, because a search that finds nothing leaves seen_ untouched.
      // The setup spells the word RE''ADY, so the echo of the typed command does not match, only
      // its output.
      ready_ = readUntil("READY\r\n").has_value() || readUntil("READY\n").has_value();
    }
  }
  ~PtyShell() {
    // SIGKILL, because an interactive shell may ignore milder signals; the wait then collects the
    // child so that no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return ready_; }

  /// Types `line`, presses tab, and returns the line as the editor then
  /// holds it; the line is cleared afterwards.
  std::string complete(const std::string& line) {
    // Drops output already read for earlier lines, so an old marker is not taken for this answer.
    seen_.clear();
    // \x14 is Ctrl-T. It is sent right behind the tab, so the shell handles it after the
    // completion is done.
    write(line + "\t\x14");
    auto shown = readUntil(">>");
    // Ctrl-U clears the line. It is sent even when no answer came, so the next case does not start
    // behind leftovers.
    write("\x15");
    // The text returned on failure matches no expected line, so the comparison fails and shows
    // what the terminal printed.
    if (!shown) return "(no answer; saw: " + seen_ + ")";
    // The last "<<" is the one that belongs to the final marker; echoed text may come before it.
    const auto start = shown->rfind("<<");
    // The text ends with ">>", so four marker characters are taken off. For "ab<<cou >>", start is
    // 2 and the length is 10 - 2 - 4 = 4, which leaves "cou " with its trailing space.
    return start == std::string::npos ? "(saw: " + *shown + ")" : shown->substr(start + 2, shown->size() - start - 4);
  }

 private:
  void write(const std::string& text) {
    // The terminal may accept only part of the text at a time, so the loop goes on from where the
    // last write stopped.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      // An error is not reported here; it shows up when the expected answer fails to arrive.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  /// Everything read until `marker`, or nullopt after 10 seconds.
  std::optional<std::string> readUntil(std::string_view marker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Searched before polling, so a marker that is already buffered needs no further output.
      // What follows the marker stays in seen_ for the next call.
      if (const auto at = seen_.find(marker); at != std::string::npos) {
        std::string upTo = seen_.substr(0, at + marker.size());
        seen_.erase(0, at + marker.size());
        return upTo;
      }
      pollfd p{fd_, POLLIN, 0};
      // Short waits keep the deadline in view. A timeout and an interrupted call both simply lead
      // to another round.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // On Linux, reading fails once the shell is gone, so a dead shell ends the wait early.
      if (n <= 0) return std::nullopt;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // -1 means there is no child, and likewise no descriptor below; the destructor relies on both.
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ready_ = false;
  // Output read but not yet consumed by readUntil.
  std::string seen_;
};

// Builds a small tree of files under the home and has the program write its own completion scripts
// there, so the shells load what the current build prints.
class CompletionQuoting : public CliTest {
 protected:
  CompletionQuoting() {
    const auto dir = home() / "work" / "dir with space";
    std::filesystem::create_directories(dir);
    // This name and fix.md share "fi": typing "fil" or "fix" singles one out, while "fi" is
    // ambiguous and cannot be extended.
    std::ofstream(dir / "file one.txt") << "x";
    std::ofstream(dir / "fix.md") << "x";
    std::ofstream(home() / "work" / "notes.md") << "x";
    std::filesystem::create_directories(home() / "functions");
    // zsh finds completion functions by file name in the folders of fpath, hence the underscore
    // and a folder of its own; the bash and fish scripts are sourced by path.
    std::ofstream(home() / "functions" / "_vantorel-cli") << run({"completion", "zsh"}).out;
    std::ofstream(home() / "vantorel-cli.bash") << run({"completion", "bash"}).out;
    std::ofstream(home() / "vantorel-cli.fish") << run({"completion", "fish"}).out;
  }

  std::vector<std::string> shellEnv() const {
    // The program's folder comes first in PATH, so its name can be typed without a path. The
    // private HOME, the plain terminal type and the fixed prompts keep the user's setup and most
    // control sequences out of the output.
    return {"PATH=" + std::filesystem::path(VANTOREL_CLI_PATH).parent_path().string() + ":/usr/bin:/bin",
            "HOME=" + home().string(), "TERM=dumb", "LC_ALL=C.UTF-8", "PS1=$ ", "PROMPT=$ "};
  }
};

// The cases every shell shares: the word typed escaped, in double and in
// single quotes, a directory, and the "--flag=" and "@file" forms.
const std::string kFlag = "image build start --files ";

TEST_F(CompletionQuoting, BashCompletesQuotedAndEscapedNamesAsItsOwnFileCompletion) {
  // No start-up files are read, so the sourced script is the only completion added. The setup
  // binds Ctrl-T to print the edit buffer between the markers that complete() looks for.
  PtyShell bash({"/bin/bash", "--norc", "--noprofile", "-i"}, shellEnv(), home() / "work",
                "source " + (home() / "vantorel-cli.bash").string() +
                    "; bind 'set bell-style none'; bind -x '\"\\C-t\": printf \"<<%s>>\\n\" \"$READLINE_LINE\"'"
                    "; echo RE''ADY");
  ASSERT_TRUE(bash.ready());
  struct Pair {
    std::string word;      ///< typed after the flag (and after "ls ")
    std::string expected;  ///< the word after tab
  };
  // A file name found in full gets a trailing space, after the closing quote if one was opened. A
  // directory gets a slash and no space, so that typing can go on inside it.
  for (const auto& p : std::vector<Pair>{
           {"dir\\ with\\ space/fil", "dir\\ with\\ space/file\\ one.txt "},
           {"\"dir with space/fil", "\"dir with space/file one.txt\" "},
           {"'dir with space/fil", "'dir with space/file one.txt' "},
           {"dir\\ wi", "dir\\ with\\ space/"},
           {"dir\\ with\\ space/fi", "dir\\ with\\ space/fi"},  // two names: nothing to add
           {"no", "notes.md "},
       }) {
    // The same expectation is checked twice, here for the program's script and below for an
    // unknown command, so the two cannot drift apart.
    EXPECT_EQ(bash.complete("vantorel-cli " + kFlag + p.word), "vantorel-cli " + kFlag + p.expected) << p.word;
    // A command without a completion of its own gets readline's file names.
    EXPECT_EQ(bash.complete("nosuch " + p.word), "nosuch " + p.expected) << p.word;
  }
  // Bash breaks words at the equals sign, so in "--file=" the script must complete the part behind
  // it and leave the flag in place. The "@" must stay in front of the name, inside the quote where
  // there is one. The last two cases are words that are not files.
  for (const auto& [typed, expected] : std::vector<std::pair<std::string, std::string>>{
           {"element create-or-update-learn-material --file=dir\\ with\\ space/fil",
            "element create-or-update-learn-material --file=dir\\ with\\ space/file\\ one.txt "},
           {"element create-or-update-learn-material --file=\"dir with space/fil",
            "element create-or-update-learn-material --file=\"dir with space/file one.txt\" "},
           {"element update --content @dir\\ wi", "element update --content @dir\\ with\\ space/"},
           {"element update --content @no", "element update --content @notes.md "},
           {"element update --content '@dir with space/fix", "element update --content '@dir with space/fix.md' "},
           {"course update 1 --description=@dir\\ with\\ space/fix",
            "course update 1 --description=@dir\\ with\\ space/fix.md "},
           {"completion z", "completion zsh "},
           {"cou", "course "},
       }) {
    EXPECT_EQ(bash.complete("vantorel-cli " + typed), "vantorel-cli " + expected) << typed;
  }
}

TEST_F(CompletionQuoting, ZshCompletesQuotedAndEscapedNamesAsItsOwnFileCompletion) {
  if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  // -f skips the user's start-up files. compinit -u avoids the question about folder ownership,
  // which would block the setup, and -D writes no dump file. The show widget prints the edit
  // buffer between the markers.
  PtyShell zsh({"/usr/bin/zsh", "-f", "-i"}, shellEnv(), home() / "work",
               "fpath=(" + (home() / "functions").string() +
                   " $fpath); autoload -U compinit; compinit -u -D; unsetopt beep; zle -N show; "
                   "show() { print -r -- \"<<$BUFFER>>\" }; bindkey '^T' show; echo RE''ADY");
  ASSERT_TRUE(zsh.ready());
  struct Pair {
    std::string word;
    std::string expected;
  };
  for (const auto& p : std::vector<Pair>{
           {"dir\\ with\\ space/fil", "dir\\ with\\ space/file\\ one.txt "},
           {"\"dir with space/fil", "\"dir with space/file one.txt\" "},
           {"'dir with space/fil", "'dir with space/file one.txt' "},
           {"dir\\ wi", "dir\\ with\\ space/"},
           {"no", "notes.md "},
       }) {
    EXPECT_EQ(zsh.complete("vantorel-cli " + kFlag + p.word), "vantorel-cli " + kFlag + p.expected) << p.word;
    // zsh's default completion: file names.
    EXPECT_EQ(zsh.complete("nosuch " + p.word), "nosuch " + p.expected) << p.word;
  }
  // After a directory inside quotes, the quote stays open so that the path can be continued.
  for (const auto& [typed, expected] : std::vector<std::pair<std::string, std::string>>{
           {"element update --content @dir\\ wi", "element update --content @dir\\ with\\ space/"},
           {"element update --content \"@dir wi", "element update --content \"@dir with space/"},
           {"course update 1 --description=@dir\\ with\\ space/fix",
            "course update 1 --description=@dir\\ with\\ space/fix.md "},
           {"completion f", "completion fish "},
           {"cou", "course "},
       }) {
    EXPECT_EQ(zsh.complete("vantorel-cli " + typed), "vantorel-cli " + expected) << typed;
  }
}

TEST_F(CompletionQuoting, FishOffersTheNamesItsOwnFileCompletionOffers) {
  if (!std::filesystem::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  // fish prints the candidates for a given line itself, so no terminal is needed. The line arrives
  // as $argv[1], so its quotes and backslashes reach `complete -C` unchanged and are not read as
  // part of the script.
  auto ask = [&](const std::string& line) {
    std::vector<std::string> args{"--no-config", "-c",
                                  "source " + (home() / "vantorel-cli.fish").string() + "; complete -C $argv[1]", line};
    auto r = runProcess("/usr/bin/fish", args, ProcessOptions{.env = shellEnv(), .cwd = home() / "work"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  // Both names match "fi". fish lists them plain, one per line, whichever way the word was quoted,
  // so one expectation serves all three spellings.
  const std::string names = "dir with space/file one.txt\ndir with space/fix.md\n";
  for (const std::string word : {"dir\\ with\\ space/fi", "'dir with space/fi", "\"dir with space/fi"}) {
    EXPECT_EQ(ask("vantorel-cli " + kFlag + word), names) << word;
    EXPECT_EQ(ask("nosuch " + word), names) << word;  // fish's own file completion
  }
  // The candidates keep the "@", because fish replaces the whole word with the one chosen.
  EXPECT_EQ(ask("vantorel-cli element update --content \"@dir wi"), "@dir with space/\n");
  EXPECT_EQ(ask("vantorel-cli element update --content @dir\\ with\\ space/fix"), "@dir with space/fix.md\n");
  // The trailing space asks for the next argument, so the shell names are offered and not the
  // subcommand itself.
  EXPECT_EQ(ask("vantorel-cli completion "), "bash\nfish\nzsh\n");
}

}  // namespace
}  // namespace vantorel::testing
