#include "sandbox/records.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "support/json.hpp"

namespace vantorel::sandbox {
namespace {

std::optional<nlohmann::json> decode(const std::string& text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

int64_t listorderOf(const nlohmann::json& body) {
  const auto* member = json::find(body, "listorder_id");
  return member != nullptr && member->is_number_integer() ? member->get<int64_t>() : 0;
}

}  // namespace

std::string Records::now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

int64_t Records::nextListorder(std::string_view kind, int64_t parent) {
  auto stmt = db_.prepare("SELECT COALESCE(MAX(listorder_id) + 1, 0) FROM records WHERE kind = ?1 AND parent_id = ?2");
  stmt.bind(1, kind).bind(2, parent);
  return stmt.step() ? stmt.integer(0) : 0;
}

nlohmann::json Records::insert(std::string_view kind, int64_t parent, nlohmann::json body) {
  if (!body.contains("listorder_id") || !body["listorder_id"].is_number_integer()) {
    body["listorder_id"] = nextListorder(kind, parent);
  }
  const std::string stamp = now();
  body["created_at"] = stamp;
  body["updated_at"] = stamp;
  body.erase("id");
  auto stmt = db_.prepare("INSERT INTO records(kind, parent_id, listorder_id, body) VALUES(?1, ?2, ?3, '{}')");
  stmt.bind(1, kind).bind(2, parent).bind(3, listorderOf(body));
  stmt.step();
  body["id"] = db_.lastInsertId();
  auto update = db_.prepare("UPDATE records SET body = ?1 WHERE id = ?2");
  update.bind(1, json::marshal(body)).bind(2, body["id"].get<int64_t>());
  update.step();
  return body;
}

std::optional<nlohmann::json> Records::get(std::string_view kind, int64_t id) {
  auto stmt = db_.prepare("SELECT body FROM records WHERE kind = ?1 AND id = ?2");
  stmt.bind(1, kind).bind(2, id);
  if (!stmt.step()) return std::nullopt;
  return decode(stmt.text(0));
}

int64_t Records::parentOf(int64_t id) {
  auto stmt = db_.prepare("SELECT parent_id FROM records WHERE id = ?1");
  stmt.bind(1, id);
  return stmt.step() ? stmt.integer(0) : 0;
}

std::vector<nlohmann::json> Records::list(std::string_view kind, std::optional<int64_t> parent) {
  auto stmt = parent ? db_.prepare("SELECT body FROM records WHERE kind = ?1 AND parent_id = ?2 "
                                   "ORDER BY listorder_id, id")
                     : db_.prepare("SELECT body FROM records WHERE kind = ?1 ORDER BY listorder_id, id");
  stmt.bind(1, kind);
  if (parent) stmt.bind(2, *parent);
  std::vector<nlohmann::json> out;
  while (stmt.step()) {
    if (auto body = decode(stmt.text(0))) out.push_back(std::move(*body));
  }
  return out;
}

void Records::put(std::string_view kind, const nlohmann::json& body) {
  nlohmann::json copy = body;
  copy["updated_at"] = now();
  auto stmt = db_.prepare("UPDATE records SET body = ?1, listorder_id = ?2 WHERE kind = ?3 AND id = ?4");
  stmt.bind(1, json::marshal(copy)).bind(2, listorderOf(copy)).bind(3, kind).bind(4, copy.value("id", int64_t{0}));
  stmt.step();
}

void Records::reparent(int64_t id, int64_t parent) {
  auto stmt = db_.prepare("UPDATE records SET parent_id = ?1 WHERE id = ?2");
  stmt.bind(1, parent).bind(2, id);
  stmt.step();
}

void Records::removeTree(int64_t id) {
  auto stmt = db_.prepare(
      "WITH RECURSIVE below(id) AS (SELECT ?1 UNION SELECT r.id FROM records r JOIN below b ON r.parent_id = b.id) "
      "DELETE FROM records WHERE id IN below");
  stmt.bind(1, id);
  stmt.step();
}

void Records::clear() { db_.exec("DELETE FROM records"); }

}  // namespace vantorel::sandbox
