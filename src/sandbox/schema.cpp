#include "sandbox/schema.hpp"

#include <array>

namespace vantorel::sandbox {
namespace {

// `records` holds every platform object as a JSON document. One id
// sequence for all kinds (AUTOINCREMENT: never reused, not even after a
// delete or a reset) keeps ids unique across the tenant, and `parent_id`
// lets a delete take everything below an object with it.
constexpr std::array<std::string_view, 4> kMigrations = {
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
    // What lists filter, sort and look up by, as columns computed from the
    // document (virtual: nothing stored twice, nothing to keep in step) with
    // indexes that also hold the display order (a lookup never sorts); record counts per kind and parent kept by triggers, so a page
    // of a long list costs its rows, not the list.
    R"(ALTER TABLE records ADD COLUMN name GENERATED ALWAYS AS (json_extract(body, '$.name')) VIRTUAL;
       ALTER TABLE records ADD COLUMN type GENERATED ALWAYS AS (json_extract(body, '$.type')) VIRTUAL;
       ALTER TABLE records ADD COLUMN creator_id GENERATED ALWAYS AS (json_extract(body, '$.creator_id')) VIRTUAL;
       ALTER TABLE records ADD COLUMN uuid GENERATED ALWAYS AS (json_extract(body, '$.uuid')) VIRTUAL;
       ALTER TABLE records ADD COLUMN playground_uuid
         GENERATED ALWAYS AS (json_extract(body, '$.playground_uuid')) VIRTUAL;
       ALTER TABLE records ADD COLUMN remote_cmd_uuid
         GENERATED ALWAYS AS (json_extract(body, '$.remote_cmd_uuid')) VIRTUAL;
       ALTER TABLE records ADD COLUMN business_type
         GENERATED ALWAYS AS (json_extract(body, '$.business_type')) VIRTUAL;
       ALTER TABLE records ADD COLUMN business_id GENERATED ALWAYS AS (json_extract(body, '$.business_id')) VIRTUAL;
       CREATE INDEX records_by_kind ON records(kind, listorder_id, id);
       CREATE INDEX records_by_uuid ON records(kind, uuid, listorder_id, id) WHERE uuid IS NOT NULL;
       CREATE INDEX records_by_playground ON records(kind, playground_uuid, listorder_id, id)
         WHERE playground_uuid IS NOT NULL;
       CREATE INDEX records_by_remote_cmd ON records(kind, remote_cmd_uuid, listorder_id, id)
         WHERE remote_cmd_uuid IS NOT NULL;
       CREATE INDEX records_by_business ON records(kind, business_id, business_type, listorder_id, id)
         WHERE business_id IS NOT NULL;
       CREATE TABLE record_counts (
         kind TEXT NOT NULL,
         parent_id INTEGER NOT NULL,
         n INTEGER NOT NULL,
         PRIMARY KEY (kind, parent_id)) WITHOUT ROWID;
       INSERT INTO record_counts SELECT kind, parent_id, COUNT(*) FROM records GROUP BY kind, parent_id;
       CREATE TRIGGER records_counted AFTER INSERT ON records BEGIN
         INSERT INTO record_counts(kind, parent_id, n) VALUES (NEW.kind, NEW.parent_id, 1)
           ON CONFLICT (kind, parent_id) DO UPDATE SET n = n + 1;
       END;
       CREATE TRIGGER records_uncounted AFTER DELETE ON records BEGIN
         UPDATE record_counts SET n = n - 1 WHERE kind = OLD.kind AND parent_id = OLD.parent_id;
       END;
       CREATE TRIGGER records_moved AFTER UPDATE OF kind, parent_id ON records BEGIN
         UPDATE record_counts SET n = n - 1 WHERE kind = OLD.kind AND parent_id = OLD.parent_id;
         INSERT INTO record_counts(kind, parent_id, n) VALUES (NEW.kind, NEW.parent_id, 1)
           ON CONFLICT (kind, parent_id) DO UPDATE SET n = n + 1;
       END;)",
    // Whether `body` is in the form the sandbox writes (Records: served as
    // stored). Documents written before, or by other tools, are brought to
    // it when the sandbox starts; the partial index finds them at no cost
    // once there are none.
    R"(ALTER TABLE records ADD COLUMN canonical INTEGER NOT NULL DEFAULT 0;
       CREATE INDEX records_unsettled ON records(id) WHERE canonical = 0;)",
};

}  // namespace

std::span<const std::string_view> migrations() { return kMigrations; }

}  // namespace vantorel::sandbox
