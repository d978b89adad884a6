#pragma once
// Copies the write-ahead log back into the database file on a thread of its
// own. SQLite would do it inside whichever commit crosses the threshold,
// making that request wait for the copy and its fsyncs; here the commit
// only signals, and passive checkpoints (they never wait for readers or the
// writer) run beside the requests.
//
// The log starts over only when a write begins after a checkpoint copied all
// of it. Between writes that follow each other without a pause a passive
// checkpoint never catches up, so once the log passes a hard bound the
// checkpointer holds writes (the write lock) for the one round that copies
// the rest: rare, and short, as earlier rounds copied all but the tail.
#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/error.hpp"

namespace vantorel::sandbox {

class Checkpointer {
 public:
  /// Takes over checkpointing of the database at `path` from `writer`
  /// (whose commits signal it once the log holds `frames` pages).
  /// `writeLock` is the lock writes on `writer` hold.
  static Result<std::unique_ptr<Checkpointer>> start(const std::string& path, sqlite3* writer, std::mutex& writeLock,
                                                     int frames = kFrames, int hardFrames = kHardFrames);
  /// Runs a last checkpoint and ends the thread.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  /// Checkpoints done so far (for tests).
  std::uint64_t done() const;

  /// SQLite's own threshold for its automatic checkpoint.
  static constexpr int kFrames = 1000;
  /// Pages in the log (4 KiB each) beyond which writes are held for a round.
  static constexpr int kHardFrames = 32768;

 private:
  Checkpointer(sqlite3* connection, sqlite3* writer, std::mutex& writeLock, int frames, int hardFrames);
  /// One passive checkpoint.
  void round();
  static int onCommit(void* self, sqlite3* db, const char* name, int frames);
  void loop();

  sqlite3* connection_;
  sqlite3* writer_;
  std::mutex& writeLock_;
  int frames_;
  int hardFrames_;
  mutable std::mutex mutex_;
  std::condition_variable wanted_;
  bool due_ = false;
  int logFrames_ = 0;  ///< pages in the log after the last commit
  bool stopping_ = false;
  std::uint64_t done_ = 0;
  std::thread thread_;
};

}  // namespace vantorel::sandbox
