/*
 * Keeps JSON documents as rows of one SQL table and reads them back either as decoded values or as
 * ready JSON text. A RecordQuery collects conditions, where() turns them into SQL with numbered
 * placeholders, and selectRows() wraps that in the ordered, cut statement that select() and
 * pageText() step through. Inserts and updates of documents pass through storedForm() and set
 * canonical to 1, which lets rowText() splice the id into the text instead of decoding it. Totals
 * without conditions come from the record_counts table rather than from counting rows.
 */
#include "sandbox/records.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <variant>

#include "support/json.hpp"

namespace vantorel::sandbox {
namespace {

// Nullopt for text that does not parse or is not an object, so callers skip such a row or report
// it as absent. An id already in the text is overwritten by the column's.
std::optional<nlohmann::json> decode(const std::string& text, int64_t id) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  // The id lives in its column; documents written before it moved there
  // carry the same value.
  (*value)["id"] = id;
  return std::move(*value);
}

// The stored form of a document: encoded as answers encode it, without its
// id. Encoded twice: a value read back from its text (a float that is a
// whole number, invalid UTF-8 replaced) encodes to the same text only from
// the second time on, and serving the stored text must give exactly what
// decoding it and encoding it again would.
std::string storedForm(nlohmann::json body) {
  body.erase("id");
  std::string once = json::marshal(body);
  auto again = json::parse(once);
  // If the first encoding cannot be read back, it is stored as it is.
  return again ? json::marshal(*again) : once;
}

// The answer text of a stored-form document: its text with "id":N set
// among the members in name order, where encoding the decoded document with
// its id would put it. Nullopt when the text is not such a document.
std::optional<std::string> withId(std::string_view stored, int64_t id) {
  // With id 7, {"a":1,"name":"x"} is cut at offset 6, just past the 1, and becomes
  // {"a":1,"id":7,"name":"x"}; {"name":"x"} is cut at 1 and becomes {"id":7,"name":"x"}; {}
  // becomes {"id":7}.
  std::vector<json::Member> members;
  if (!json::validate(stored, members) || stored.empty() || stored.front() != '{') return std::nullopt;
  std::size_t at = 1;  // just past '{'
  bool first = true;
  for (const auto& member : members) {
    // Adding a second id would duplicate the name; the caller falls back to decoding, which
    // overwrites it.
    if (member.name == "id") return std::nullopt;
    // Relies on members standing in name order, as nlohmann::json's default object keeps them: the
    // first greater name ends the search.
    if (member.name > "id") break;
    // The member's value is a view into `stored`, so the pointer difference is the offset just
    // past that value.
    at = static_cast<std::size_t>(member.value.data() + member.value.size() - stored.data());
    first = false;
  }
  std::string out;
  out.reserve(stored.size() + 24);
  out.append(stored.substr(0, at));
  if (!first) out.push_back(',');
  fmt::format_to(std::back_inserter(out), "\"id\":{}", id);
  // Only when the id goes in front is a comma missing after it; further in, the rest of the text
  // already starts with its own comma or the closing brace.
  if (first && !members.empty()) out.push_back(',');
  out.append(stored.substr(at));
  return out;
}

// A row of (id, body, canonical) as answer text; documents stored in
// another form are decoded and encoded as before.
std::optional<std::string> rowText(const Stmt& row) {
  // The columns are read by position, so every statement handed in must select id, body, canonical
  // in this order.
  const int64_t id = row.integer(0);
  const std::string_view body = row.view(1);
  if (row.integer(2) == 1) {
    if (auto text = withId(body, id)) return text;
  }
  auto value = decode(std::string(body), id);
  if (!value) return std::nullopt;
  return json::marshal(*value);
}

// The value for the order column: 0 when the document has no listorder_id or it is not an integer.
int64_t listorderOf(const nlohmann::json& body) {
  const auto* member = json::find(body, "listorder_id");
  return member != nullptr && member->is_number_integer() ? member->get<int64_t>() : 0;
}

// Members with a column of their own (schema: computed from the document,
// indexed where lists look records up by them).
constexpr std::string_view kColumns[] = {"name",          "type",          "creator_id",  "uuid", "playground_uuid",
                                         "remote_cmd_uuid", "business_type", "business_id"};

using Value = std::variant<int64_t, std::string>;

// Stores the value and returns the number of its own slot, so the first value gives "?1". Text and
// value stay paired whatever order the calls are evaluated in, which matters where two calls are
// arguments of one expression.
std::string placeholder(std::vector<Value>& values, Value value) {
  values.push_back(std::move(value));
  return fmt::format("?{}", values.size());
}

// A member name enters the SQL text only when it equals an entry of kColumns. Any other becomes a
// JSON path bound as a value: "color" as the third value gives json_extract(body, ?3) with
// $."color" bound.
std::string columnOf(std::vector<Value>& values, const std::string& member) {
  if (std::find(std::begin(kColumns), std::end(kColumns), member) != std::end(kColumns)) return member;
  return "json_extract(body, " + placeholder(values, "$.\"" + member + "\"") + ")";
}

// Slot i of `values` belongs to placeholder ?i+1, the numbering placeholder() hands out.
void bindAll(Stmt& stmt, const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    if (const auto* number = std::get_if<int64_t>(&values[i])) {
      stmt.bind(index, *number);
    } else {
      stmt.bind(index, std::string_view(std::get<std::string>(values[i])));
    }
  }
}

}  // namespace

// Without this call records under every parent match; a second call replaces the first parent.
RecordQuery& RecordQuery::below(int64_t parent) {
  parent_ = parent;
  return *this;
}

// Conditions add up and are joined with AND. The number is bound as an integer, so for a member
// read with json_extract the text "5" does not equal 5.
RecordQuery& RecordQuery::equals(std::string_view member, int64_t value) {
  conditions_.push_back({std::string(member), Condition::Op::kEquals, value, {}});
  return *this;
}

// `number` stays empty, which is how where() knows to bind the text instead.
RecordQuery& RecordQuery::equals(std::string_view member, std::string_view value) {
  conditions_.push_back({std::string(member), Condition::Op::kEquals, std::nullopt, std::string(value)});
  return *this;
}

// Becomes instr(), not LIKE, so % and _ in `part` have no special meaning and case counts. A
// record without the member gives NULL and does not match.
RecordQuery& RecordQuery::contains(std::string_view member, std::string_view part) {
  conditions_.push_back({std::string(member), Condition::Op::kContains, std::nullopt, std::string(part)});
  return *this;
}

// The values travel as one JSON array in a single parameter, {3, 5} as [3,5], so the SQL does not
// grow with the list. An empty list gives [] and matches nothing.
RecordQuery& RecordQuery::oneOf(std::string_view member, const std::vector<int64_t>& values) {
  conditions_.push_back({std::string(member), Condition::Op::kOneOf, std::nullopt, json::marshal(nlohmann::json(values))});
  return *this;
}

// Reverses both sort keys, listorder_id and id; it has no effect on totals.
RecordQuery& RecordQuery::newestFirst() {
  newestFirst_ = true;
  return *this;
}

// UTC in whole seconds, so changes within the same second get equal stamps. gmtime_r fills the
// local struct rather than a shared one.
std::string Records::now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

// One past the highest order among siblings of the same kind: orders 0, 1 and 4 give 5, gaps are
// not filled. Without siblings MAX is NULL and COALESCE yields 0.
int64_t Records::nextListorder(std::string_view kind, int64_t parent) {
  auto stmt = db_.prepare("SELECT COALESCE(MAX(listorder_id) + 1, 0) FROM records WHERE kind = ?1 AND parent_id = ?2");
  stmt.bind(1, kind).bind(2, parent);
  return stmt.step() ? stmt.integer(0) : 0;
}

nlohmann::json Records::insert(std::string_view kind, int64_t parent, nlohmann::json body) {
  // A listorder_id that is not an integer counts as missing and is replaced.
  if (!body.contains("listorder_id") || !body["listorder_id"].is_number_integer()) {
    body["listorder_id"] = nextListorder(kind, parent);
  }
  const std::string stamp = now();
  body["created_at"] = stamp;
  body["updated_at"] = stamp;
  // An id supplied by the caller is dropped; the database assigns one, and it is put into the
  // returned document after the insert.
  body.erase("id");
  auto stmt = db_.prepare(
      "INSERT INTO records(kind, parent_id, listorder_id, body, canonical) VALUES(?1, ?2, ?3, ?4, 1)");
  stmt.bind(1, kind).bind(2, parent).bind(3, listorderOf(body)).bind(4, storedForm(body));
  stmt.step();
  body["id"] = db_.lastInsertId();
  return body;
}

// An id that exists under another kind gives nullopt too. Either stored form will do here, since
// the document is decoded anyway.
std::optional<nlohmann::json> Records::get(std::string_view kind, int64_t id) {
  auto stmt = db_.prepare("SELECT body FROM records WHERE kind = ?1 AND id = ?2");
  stmt.bind(1, kind).bind(2, id);
  if (!stmt.step()) return std::nullopt;
  return decode(stmt.text(0), id);
}

std::optional<std::string> Records::getText(std::string_view kind, int64_t id) {
  auto stmt = db_.prepare("SELECT id, body, canonical FROM records WHERE kind = ?1 AND id = ?2");
  stmt.bind(1, kind).bind(2, id);
  if (!stmt.step()) return std::nullopt;
  return rowText(stmt);
}

// A top-level record also has parent 0, so the result does not tell it from an absent one.
int64_t Records::parentOf(int64_t id) {
  auto stmt = db_.prepare("SELECT parent_id FROM records WHERE id = ?1");
  stmt.bind(1, id);
  return stmt.step() ? stmt.integer(0) : 0;
}

std::vector<nlohmann::json> Records::list(std::string_view kind, std::optional<int64_t> parent) {
  RecordQuery query(kind);
  if (parent) query.below(*parent);
  return all(query);
}

// For kind "x", below(7) and equals("type", 3) this gives "kind = ?1 AND parent_id = ?2 AND type =
// ?3" with the values x, 7, 3. The caller may append further values afterwards, and their numbers
// continue from there.
std::string RecordQuery::where(std::vector<SqlValue>& values) const {
  std::string sql = "kind = " + placeholder(values, kind_);
  if (parent_) sql += " AND parent_id = " + placeholder(values, *parent_);
  for (const auto& c : conditions_) {
    const std::string column = columnOf(values, c.member);
    switch (c.op) {
      case Condition::Op::kEquals:
        sql += " AND " + column + " = " + (c.number ? placeholder(values, *c.number) : placeholder(values, c.text));
        break;
      case Condition::Op::kContains:
        sql += " AND instr(" + column + ", " + placeholder(values, c.text) + ") > 0";
        break;
      case Condition::Op::kOneOf:
        sql += " AND " + column + " IN (SELECT value FROM json_each(" + placeholder(values, c.text) + "))";
        break;
    }
  }
  return sql;
}

// The outer ORDER BY repeats the inner one because a join does not promise to keep its input's
// order. The id as second key settles equal listorder_ids, so neighbouring pages do not share or
// lose rows over ties.
Stmt Records::selectRows(const RecordQuery& query, int64_t offset, int64_t limit) {
  std::vector<Value> values;
  const std::string where = query.where(values);
  const char* direction = query.newestFirst_ ? " DESC" : "";
  // The page's ids first, from an index that holds the order (a deep page
  // skips index entries, not documents), then their documents.
  const std::string sql = fmt::format(
      "SELECT r.id, r.body, r.canonical FROM records r JOIN (SELECT id FROM records WHERE {} ORDER BY listorder_id{}, "
      "id{} LIMIT {} OFFSET {}) AS p ON r.id = p.id ORDER BY r.listorder_id{}, r.id{}",
      where, direction, direction, placeholder(values, limit), placeholder(values, offset), direction, direction);
  auto stmt = db_.prepare(sql);
  // Binding waits until the whole text is built, since limit and offset add their values after
  // those of the conditions.
  bindAll(stmt, values);
  return stmt;
}

// Rows that do not decode are left out, so a page can hold fewer than `limit` items although more
// records follow.
std::vector<nlohmann::json> Records::select(const RecordQuery& query, int64_t offset, int64_t limit) {
  auto stmt = selectRows(query, offset, limit);
  std::vector<nlohmann::json> out;
  while (stmt.step()) {
    if (auto body = decode(stmt.text(1), stmt.integer(0))) out.push_back(std::move(*body));
  }
  return out;
}

int64_t Records::total(const RecordQuery& query) {
  // Only kind and parent restrict the query, so the stored counts answer it without visiting the
  // records.
  if (query.conditions_.empty()) return count(query.kind_, query.parent_);
  std::vector<Value> values;
  auto stmt = db_.prepare("SELECT COUNT(*) FROM records WHERE " + query.where(values));
  bindAll(stmt, values);
  return stmt.step() ? stmt.integer(0) : 0;
}

Records::Page Records::page(const RecordQuery& query, int64_t offset, int64_t limit) {
  Page page;
  page.items = select(query, offset, limit);
  page.total = total(query);
  return page;
}

Records::TextPage Records::pageText(const RecordQuery& query, int64_t offset, int64_t limit) {
  TextPage page;
  {
    // The block ends the row statement before the count runs.
    auto stmt = selectRows(query, offset, limit);
    while (stmt.step()) {
      if (auto text = rowText(stmt)) page.items.push_back(std::move(*text));
    }
  }
  page.total = total(query);
  return page;
}

// Walks the rows with canonical 0 in id order, up to 1000 at a time. Each batch is read completely
// and its statement closed before the updates start.
int64_t Records::normaliseStored() {
  int64_t rewritten = 0;
  int64_t after = 0;
  for (;;) {
    std::vector<std::pair<int64_t, std::string>> batch;
    {
      auto stmt = db_.prepare("SELECT id, body FROM records WHERE canonical = 0 AND id > ?1 ORDER BY id LIMIT 1000");
      stmt.bind(1, after);
      while (stmt.step()) batch.emplace_back(stmt.integer(0), stmt.text(1));
    }
    if (batch.empty() || db_.error()) return rewritten;
    for (auto& [id, text] : batch) {
      // Moves on even past a row that is then skipped: such a row keeps canonical 0 and would
      // otherwise be selected again in every round.
      after = id;
      auto value = json::parse(text);
      // Not a document (never served): left as it is.
      if (!value || !value->is_object()) continue;
      auto update = db_.prepare("UPDATE records SET body = ?1, canonical = 1 WHERE id = ?2");
      update.bind(1, storedForm(std::move(*value))).bind(2, id);
      update.step();
      ++rewritten;
    }
  }
}

std::optional<nlohmann::json> Records::first(const RecordQuery& query) {
  auto rows = select(query, 0, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// SQLite takes a negative LIMIT as no limit.
std::vector<nlohmann::json> Records::all(const RecordQuery& query) { return select(query, 0, -1); }

// A parent with no row in record_counts counts as 0, as does a kind with none, through COALESCE.
int64_t Records::count(std::string_view kind, std::optional<int64_t> parent) {
  auto stmt = parent ? db_.prepare("SELECT n FROM record_counts WHERE kind = ?1 AND parent_id = ?2")
                     : db_.prepare("SELECT COALESCE(SUM(n), 0) FROM record_counts WHERE kind = ?1");
  stmt.bind(1, kind);
  if (parent) stmt.bind(2, *parent);
  return stmt.step() ? stmt.integer(0) : 0;
}

// Replaces the whole document, so members missing from `body`, created_at included, are gone
// afterwards. The id is taken from the body, and the row must also be of this kind.
void Records::put(std::string_view kind, const nlohmann::json& body) {
  nlohmann::json copy = body;
  copy["updated_at"] = now();
  const int64_t id = copy.value("id", int64_t{0});
  copy.erase("id");
  auto stmt =
      db_.prepare("UPDATE records SET body = ?1, listorder_id = ?2, canonical = 1 WHERE kind = ?3 AND id = ?4");
  // Read before the next statement moves `copy` away.
  const int64_t listorder = listorderOf(copy);
  stmt.bind(1, storedForm(std::move(copy))).bind(2, listorder).bind(3, kind).bind(4, id);
  stmt.step();
}

// Records below it move along, since they refer to it by id. Its listorder_id, document and
// updated_at stay as they were.
void Records::reparent(int64_t id, int64_t parent) {
  auto stmt = db_.prepare("UPDATE records SET parent_id = ?1 WHERE id = ?2");
  stmt.bind(1, parent).bind(2, id);
  stmt.step();
}

// Collects the id, its children, their children and so on, whatever their kind, then deletes them
// in one statement. UNION drops ids already found, so the walk ends even if parents form a cycle.
// An id of 0 would start from the top level and reach all records under it.
void Records::removeTree(int64_t id) {
  auto stmt = db_.prepare(
      "WITH RECURSIVE below(id) AS (SELECT ?1 UNION SELECT r.id FROM records r JOIN below b ON r.parent_id = b.id) "
      "DELETE FROM records WHERE id IN below");
  stmt.bind(1, id);
  stmt.step();
}

// The counts are emptied together with the records, so that count() answers 0 afterwards.
void Records::clear() {
  db_.exec("DELETE FROM records");
  db_.exec("DELETE FROM record_counts");
}

}  // namespace vantorel::sandbox
