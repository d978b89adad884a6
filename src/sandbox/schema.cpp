#include "sandbox/schema.hpp"

#include <array>

namespace vantorel::sandbox {
namespace {

// `records` holds every platform object as a JSON document. One id
// sequence for all kinds (AUTOINCREMENT: never reused, not even after a
// delete or a reset) keeps ids unique across the tenant, and `parent_id`
// lets a delete take everything below an object with it.
constexpr std::array<std::string_view, 2> kMigrations = {
    R"(CREATE TABLE records (
         id INTEGER PRIMARY KEY AUTOINCREMENT,
         kind TEXT NOT NULL,
         parent_id INTEGER NOT NULL DEFAULT 0,
         listorder_id INTEGER NOT NULL DEFAULT 0,
         body TEXT NOT NULL);
       CREATE INDEX records_by_parent ON records(kind, parent_id, listorder_id, id);
       CREATE INDEX records_children ON records(parent_id);)",
    R"(CREATE TABLE jobs (
         id INTEGER PRIMARY KEY AUTOINCREMENT,
         kind TEXT NOT NULL,
         subject_id INTEGER NOT NULL DEFAULT 0,
         input TEXT NOT NULL DEFAULT 'null',
         outcome TEXT NOT NULL,
         reason TEXT NOT NULL DEFAULT '',
         created_ms INTEGER NOT NULL,
         due_ms INTEGER NOT NULL,
         work TEXT NOT NULL DEFAULT 'none',
         progress REAL NOT NULL DEFAULT 0,
         result TEXT NOT NULL DEFAULT 'null',
         work_error TEXT NOT NULL DEFAULT '');)",
};

}  // namespace

std::span<const std::string_view> migrations() { return kMigrations; }

}  // namespace vantorel::sandbox
