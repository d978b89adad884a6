#include "sandbox/checkpointer.hpp"

#include <fmt/format.h>

namespace vantorel::sandbox {

Result<std::unique_ptr<Checkpointer>> Checkpointer::start(const std::string& path, sqlite3* writer,
                                                          std::mutex& writeLock, int frames, int hardFrames) {
  sqlite3* connection = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(rc);
    sqlite3_close(connection);
    return fail(fmt::format("cannot open database {} for checkpoints: {}", path, text));
  }
  // A connection checkpoints only once it has read the database (and so
  // found it in WAL mode).
  if (sqlite3_exec(connection, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string text = sqlite3_errmsg(connection);
    sqlite3_close(connection);
    return fail(fmt::format("cannot read database {} for checkpoints: {}", path, text));
  }
  std::unique_ptr<Checkpointer> checkpointer(new Checkpointer(connection, writer, writeLock, frames, hardFrames));
  // Replaces the writer's automatic checkpoint (itself a commit hook).
  sqlite3_wal_hook(writer, &Checkpointer::onCommit, checkpointer.get());
  checkpointer->thread_ = std::thread([self = checkpointer.get()] { self->loop(); });
  return checkpointer;
}

Checkpointer::Checkpointer(sqlite3* connection, sqlite3* writer, std::mutex& writeLock, int frames, int hardFrames)
    : connection_(connection), writer_(writer), writeLock_(writeLock), frames_(frames), hardFrames_(hardFrames) {}

Checkpointer::~Checkpointer() {
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_one();
  thread_.join();
  sqlite3_close(connection_);
}

std::uint64_t Checkpointer::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

// Called on the writer's thread after each commit, with the write lock
// held: it only signals.
int Checkpointer::onCommit(void* self, sqlite3*, const char*, int frames) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  if (frames < checkpointer->frames_) return SQLITE_OK;
  {
    std::lock_guard lock(checkpointer->mutex_);
    checkpointer->due_ = true;
    checkpointer->logFrames_ = frames;
  }
  checkpointer->wanted_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::round() {
  if (sqlite3_wal_checkpoint_v2(connection_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) return;
  std::lock_guard lock(mutex_);
  ++done_;
}

void Checkpointer::loop() {
  for (;;) {
    bool stopping = false;
    int frames = 0;
    {
      std::unique_lock lock(mutex_);
      wanted_.wait(lock, [this] { return due_ || stopping_; });
      due_ = false;
      stopping = stopping_;
      frames = logFrames_;
    }
    // Passive: copies what no reader still needs and never blocks anyone.
    // When writes pause after it, the next write starts the log over.
    round();
    if (frames >= hardFrames_) {
      // Writes did not pause: they wait while the pages written since the
      // round above are copied, and the next one starts the log over.
      std::lock_guard hold(writeLock_);
      round();
    }
    if (stopping) return;
  }
}

}  // namespace vantorel::sandbox
