#pragma once
// Platform objects as JSON documents in the `records` table. A record's
// document always carries its `id` and `listorder_id`; the columns beside it
// (kind, parent, order) are what lists, ordering and cascading deletes use.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/store.hpp"

namespace vantorel::sandbox {

class Records {
 public:
  explicit Records(Db& db) : db_(db) {}

  /// Stores a new record below `parent` (0: top level) and returns it with
  /// its assigned `id`. Without a `listorder_id` member it goes to the end of
  /// its siblings.
  nlohmann::json insert(std::string_view kind, int64_t parent, nlohmann::json body);
  /// The record of this kind, or nullopt.
  std::optional<nlohmann::json> get(std::string_view kind, int64_t id);
  /// The parent a record was stored under (0 when absent).
  int64_t parentOf(int64_t id);
  /// Records of a kind below `parent` (every parent when nullopt), in display
  /// order: ascending listorder_id, then id.
  std::vector<nlohmann::json> list(std::string_view kind, std::optional<int64_t> parent = std::nullopt);
  /// Replaces a record's document (its id is kept) and stamps updated_at.
  void put(std::string_view kind, const nlohmann::json& body);
  /// Moves a record below another parent.
  void reparent(int64_t id, int64_t parent);
  /// Deletes the record and everything stored below it, at any depth.
  void removeTree(int64_t id);
  /// Deletes every record.
  void clear();

  static std::string now();

 private:
  int64_t nextListorder(std::string_view kind, int64_t parent);
  Db& db_;
};

}  // namespace vantorel::sandbox
