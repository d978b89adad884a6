/*
 * Tracks open connections in an id-keyed map and picks one to close when the cap is reached.
 * enter() adds a record and hands out a Slot; the slot's busy() and idle() refresh that record and
 * its destructor removes it, while makeRoom() reads the records to choose. The mutex guards the
 * map, the id counter and closing_, the number of records marked closing.
 */
#include "sandbox/connection_table.hpp"

#include <tuple>

namespace vantorel::sandbox {

std::shared_ptr<ConnectionTable> ConnectionTable::create(std::size_t cap) {
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(cap));
}

ConnectionTable::Slot::~Slot() { table_->leave(id_); }

void ConnectionTable::Slot::busy() { table_->update(id_, true, false); }

void ConnectionTable::Slot::idle(bool proven) { table_->update(id_, false, proven); }

std::unique_ptr<ConnectionTable::Slot> ConnectionTable::enter(Closer close) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_++;
  records_.emplace(id, Record{std::move(close), Clock::now()});
  return std::unique_ptr<Slot>(new Slot(shared_from_this(), id));
}

void ConnectionTable::leave(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  // Keeps closing_ equal to the number of closing records still in the map; makeRoom() subtracts
  // it from the size.
  if (it->second.closing) --closing_;
  records_.erase(it);
}

void ConnectionTable::update(uint64_t id, bool busy, bool proven) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  if (!busy) it->second.since = Clock::now();
  it->second.busy = busy;
  it->second.proven = it->second.proven || proven;
}

bool ConnectionTable::makeRoom() {
  Closer close;
  {
    std::lock_guard lock(mutex_);
    // Connections already told to close are on their way out.
    if (records_.size() - closing_ < cap_) return true;
    Record* victim = nullptr;
    for (auto& [id, record] : records_) {
      if (record.busy || record.closing) continue;
      // Unproven before proven, then the longest idle.
      if (victim == nullptr ||
          std::make_tuple(record.proven, record.since) < std::make_tuple(victim->proven, victim->since)) {
        victim = &record;
      }
    }
    if (victim == nullptr) return false;
    victim->closing = true;
    ++closing_;
    close = victim->close;
  }
  // Runs after the lock is released: the mutex is not recursive, so a closer that ended up in
  // leave() on this thread would deadlock.
  close();
  return true;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace vantorel::sandbox
