#pragma once
// Platform objects as JSON documents in the `records` table. A record's
// document always carries its `id` and `listorder_id`; the columns beside it
// (kind, parent, order, and the members lists filter on) are what lists,
// ordering and cascading deletes use. Documents are stored as the sandbox
// encodes them, without the id (`canonical` 1), so that a read can answer
// with the stored text and the id set into it, never decoding it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/store.hpp"

namespace vantorel::sandbox {

/// Which records of a kind a list wants, in display order (ascending
/// listorder_id, then id) or its reverse. Conditions name document members;
/// the members lists use most (name, type, creator_id, uuid,
/// playground_uuid, remote_cmd_uuid, business_type, business_id) are
/// indexed columns, any other is read from the document.
class RecordQuery {
 public:
  explicit RecordQuery(std::string_view kind) : kind_(kind) {}

  RecordQuery& below(int64_t parent);
  RecordQuery& equals(std::string_view member, int64_t value);
  RecordQuery& equals(std::string_view member, std::string_view value);
  /// The text member holds `part` (byte for byte, anywhere).
  RecordQuery& contains(std::string_view member, std::string_view part);
  /// The integer member is one of `values`.
  RecordQuery& oneOf(std::string_view member, const std::vector<int64_t>& values);
  RecordQuery& newestFirst();

 private:
  friend class Records;
  using SqlValue = std::variant<int64_t, std::string>;
  /// The WHERE clause; its values are appended to `values` and bound as
  /// ?1, ?2, ... in order: nothing from a caller is spliced into the SQL.
  std::string where(std::vector<SqlValue>& values) const;

  struct Condition {
    std::string member;
    enum class Op { kEquals, kContains, kOneOf } op;
    std::optional<int64_t> number;
    std::string text;
  };
  std::string kind_;
  std::optional<int64_t> parent_;
  std::vector<Condition> conditions_;
  bool newestFirst_ = false;
};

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
  /// order: ascending listorder_id, then id. For short lists (children of
  /// one object); long ones go through page().
  std::vector<nlohmann::json> list(std::string_view kind, std::optional<int64_t> parent = std::nullopt);

  struct Page {
    std::vector<nlohmann::json> items;
    int64_t total = 0;  ///< matching records in all pages
  };
  /// `limit` records from `offset` on of those the query matches, with their
  /// total; filtered, ordered and cut by the database over its indexes.
  Page page(const RecordQuery& query, int64_t offset, int64_t limit);
  /// page() as the JSON text of each record, as an answer carries it:
  /// stored documents are served without being decoded.
  struct TextPage {
    std::vector<std::string> items;
    int64_t total = 0;
  };
  TextPage pageText(const RecordQuery& query, int64_t offset, int64_t limit);
  /// get() as JSON text.
  std::optional<std::string> getText(std::string_view kind, int64_t id);
  /// Brings documents stored by other means (older versions, tools writing
  /// the database) to the form the sandbox writes, so that they too are
  /// served as stored. Returns how many were rewritten.
  int64_t normaliseStored();

  /// The first record the query matches.
  std::optional<nlohmann::json> first(const RecordQuery& query);
  /// All records the query matches.
  std::vector<nlohmann::json> all(const RecordQuery& query);
  /// How many records of a kind there are (below `parent` when given).
  int64_t count(std::string_view kind, std::optional<int64_t> parent = std::nullopt);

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
  std::vector<nlohmann::json> select(const RecordQuery& query, int64_t offset, int64_t limit);
  /// The statement of select(): rows of id, body, canonical.
  Stmt selectRows(const RecordQuery& query, int64_t offset, int64_t limit);
  int64_t total(const RecordQuery& query);
  Db& db_;
};

}  // namespace vantorel::sandbox
