#pragma once
// Every open connection, HTTP or WebSocket, under one cap. When the cap is
// reached a newcomer is still served: the connection idle longest is closed
// to make room, first among those that never completed a request or a
// messaging `connect` (a client that only holds a socket open), then among
// the rest. Connections in the middle of a request are never chosen.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vantorel::sandbox {

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  using Clock = std::chrono::steady_clock;
  /// Ends a connection; called from any thread, so it posts to the
  /// connection's own executor.
  using Closer = std::function<void()>;

  /// A registered connection; leaving the table when destroyed.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    /// Work in progress (a request being read, handled or answered): not
    /// to be closed for room.
    void busy();
    /// Waiting for the client from now on (also: the client was just
    /// heard from); `proven` once it completed a request or a messaging
    /// connect, which stays.
    void idle(bool proven);

   private:
    friend class ConnectionTable;
    Slot(std::shared_ptr<ConnectionTable> table, uint64_t id) : table_(std::move(table)), id_(id) {}
    std::shared_ptr<ConnectionTable> table_;
    uint64_t id_;
  };

  static std::shared_ptr<ConnectionTable> create(std::size_t cap);

  std::unique_ptr<Slot> enter(Closer close);
  /// Called before a newcomer is taken in: at the cap, closes the best
  /// candidate. False when every connection is busy (refuse the newcomer).
  bool makeRoom();
  std::size_t size() const;
  std::size_t cap() const { return cap_; }

 private:
  explicit ConnectionTable(std::size_t cap) : cap_(cap) {}
  struct Record {
    Closer close;
    Clock::time_point since;  ///< when it last turned idle or heard from its client
    bool proven = false;
    bool busy = false;
    bool closing = false;
  };
  void leave(uint64_t id);
  void update(uint64_t id, bool busy, bool proven);

  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Record> records_;
  std::size_t closing_ = 0;
  uint64_t next_ = 0;
};

}  // namespace vantorel::sandbox
