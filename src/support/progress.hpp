#pragma once
// A self-updating progress line for transfers, shown on a terminal only.
// Transfers running at the same time (several threads) share one line that
// adds them up; the line is erased when the last one ends. Everything else
// written to stderr through writeAround() erases the line first and draws
// it again after, so log lines never mix with it.
//
//   progress::showOn(STDERR_FILENO);      // once, when stderr is a terminal
//   progress::Transfer meter(size);       // per upload
//   meter.advance(n);                     // as bytes go out
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::progress {

/// From now on transfers draw their line on `fd`; -1 turns the line off
/// (the default). Call before transfers start.
void showOn(int fd);
bool enabled();

/// The parts of the line, most important first: bytes sent of the total,
/// the rate, the time left (the last two once they can be told).
std::vector<std::string> describe(int64_t sent, int64_t total, std::chrono::milliseconds elapsed);
/// Terminal columns the text takes (CJK characters count two).
std::size_t columns(std::string_view text);

/// Writes `bytes` with `write`, erasing the line before and drawing it
/// again after when one is shown; otherwise exactly `write(bytes)`.
void writeAround(std::string_view bytes, void (*write)(std::string_view));

/// One transfer's share of the line; a no-op while the line is off.
class Transfer {
 public:
  explicit Transfer(int64_t total);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  void advance(std::size_t bytes);

 private:
  bool counted_ = false;
};

}  // namespace vantorel::progress
