/*
 * Keeps one terminal line up to date with the combined progress of concurrent transfers. A
 * Transfer adds its size on construction, its bytes in advance and its end in the destructor, all
 * to a single Line under that line's mutex. Drawing turns the sums into text through describe and
 * fits it to the terminal through columns. showOn has to come first, since a Transfer built while
 * the line is off stays uncounted.
 */
#include "support/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace vantorel::progress {
namespace {

using Clock = std::chrono::steady_clock;

/// Redraws closer together than this only cost terminal output.
constexpr std::chrono::milliseconds kRedrawInterval{100};

std::atomic<int> lineFd{-1};

std::string size(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char out[32];
  std::snprintf(out, sizeof out, "%.1f %s", value, kUnits[unit]);
  return out;
}

std::string clockTime(int64_t seconds) {
  char out[32];
  if (seconds >= 3600) {
    std::snprintf(out, sizeof out, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(out, sizeof out, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return out;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a progress line that cannot be shown is not worth an error
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// The shared line: the sum of the transfers running now, since the first
/// of them started.
struct Line {
  // Guards the fields below. draw and erase do not lock it themselves, so their callers must hold
  // it.
  std::mutex mutex;
  int running = 0;
  int64_t total = 0;
  int64_t sent = 0;
  Clock::time_point started;
  Clock::time_point drawnAt;
  std::size_t width = 0;  ///< columns on screen now; 0: nothing shown

  int terminalColumns(int fd) const {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 0;
    return size.ws_col;
  }

  /// Draws over the previous text; parts that would wrap (and so break the
  /// redraw) are left off.
  void draw(Clock::time_point now) {
    const int fd = lineFd.load();
    if (fd < 0) return;
    drawnAt = now;
    auto parts = describe(sent, total, std::chrono::duration_cast<std::chrono::milliseconds>(now - started));
    const int limit = terminalColumns(fd);
    std::string text;
    for (const auto& part : parts) {
      std::string next = text.empty() ? part : text + "  " + part;
      // Keeps the last column free: with a limit of 80, a text of 79 columns fits and one of 80
      // does not.
      if (limit > 0 && columns(next) >= static_cast<std::size_t>(limit)) break;
      text = std::move(next);
    }
    const std::size_t shown = columns(text);
    std::string out = "\r" + text;
    // Blanks cover what a longer earlier text left behind: after 40 columns, a text of 35 gets 5
    // spaces, and width stays 40.
    if (shown < width) out.append(width - shown, ' ');
    width = std::max(width, shown);
    writeAll(fd, out);
  }

  void erase() {
    const int fd = lineFd.load();
    if (width == 0 || fd < 0) return;
    std::string out = "\r";
    out.append(width, ' ');
    out += '\r';
    writeAll(fd, out);
    width = 0;
  }
};

Line& line() {
  static Line instance;
  return instance;
}

}  // namespace

void showOn(int fd) { lineFd.store(fd); }

bool enabled() { return lineFd.load(std::memory_order_relaxed) >= 0; }

std::vector<std::string> describe(int64_t sent, int64_t total, std::chrono::milliseconds elapsed) {
  std::vector<std::string> parts{"上传 " + size(sent) + " / " + size(total)};
  // Past this point both are positive, so neither division below is by zero. For 1 MiB of 4 MiB
  // after 2000 ms the rate is 524288, shown as 512.0 KiB/s, and the time left is 3145728 / 524288
  // = 6, shown as 0:06.
  if (elapsed.count() <= 0 || sent <= 0) return parts;
  const double rate = static_cast<double>(sent) * 1000 / static_cast<double>(elapsed.count());
  parts.push_back(size(static_cast<int64_t>(rate)) + "/s");
  if (total >= sent) parts.push_back("剩余 " + clockTime(static_cast<int64_t>(static_cast<double>(total - sent) / rate)));
  return parts;
}

std::size_t columns(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 sequence; three or four bytes count as two
    // columns, so "上传" takes 4.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    width += length >= 3 ? 2 : 1;
    i += length;
  }
  return width;
}

void writeAround(std::string_view bytes, void (*write)(std::string_view)) {
  if (!enabled()) {
    write(bytes);
    return;
  }
  Line& l = line();
  // Held across erase, write and draw, so no other thread's redraw lands in between. The mutex is
  // not recursive: the callback must not call writeAround or use a Transfer.
  std::lock_guard lock(l.mutex);
  if (l.width == 0) {
    write(bytes);
    return;
  }
  l.erase();
  write(bytes);
  if (l.running > 0) l.draw(Clock::now());
}

Transfer::Transfer(int64_t total) {
  if (!enabled()) return;
  counted_ = true;
  Line& l = line();
  std::lock_guard lock(l.mutex);
  const auto now = Clock::now();
  // The first transfer of a group resets the sums and the clock; a later one adds to them, and a
  // finished one stays in the sums until the group ends.
  if (l.running++ == 0) {
    l.started = now;
    l.total = 0;
    l.sent = 0;
  }
  l.total += std::max<int64_t>(total, 0);
  l.draw(now);
}

Transfer::~Transfer() {
  // Relies on the choice made at construction rather than on enabled(), so that running goes down
  // only for a transfer that raised it.
  if (!counted_) return;
  Line& l = line();
  std::lock_guard lock(l.mutex);
  if (--l.running == 0) l.erase();
}

void Transfer::advance(std::size_t bytes) {
  if (!counted_) return;
  Line& l = line();
  std::lock_guard lock(l.mutex);
  l.sent += static_cast<int64_t>(bytes);
  const auto now = Clock::now();
  // The last bytes are always shown: the answer may take a while after them.
  if (now - l.drawnAt >= kRedrawInterval || l.sent >= l.total) l.draw(now);
}

}  // namespace vantorel::progress
