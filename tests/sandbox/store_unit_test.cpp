// The sandbox's storage on its own: documents served as stored give the
// bytes decoding and encoding them would, statements are reused safely, and
// the log is copied back and started over while writes never pause.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "sandbox/checkpointer.hpp"
#include "sandbox/records.hpp"
#include "sandbox/router.hpp"
#include "sandbox/store.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

std::unique_ptr<Db> memoryDb() {
  auto db = Db::open(":memory:");
  EXPECT_TRUE(db.has_value()) << db.error().text;
  return std::move(*db);
}

// What the answers were before documents were served as stored.
std::string decodedAndEncoded(Records& records, std::string_view kind, int64_t id) {
  auto value = records.get(kind, id);
  return value ? json::marshal(*value) : std::string("absent");
}

// Members on both sides of "id" in name order, text the encoder escapes,
// invalid UTF-8 (replaced when encoded, so the stored text differs from the
// first encoding), floats that are whole numbers, nesting.
const char* const kDocuments[] = {
    R"({"name":"plain"})",
    R"({})",
    R"({"id":77,"name":"the stored id gives way to the column"})",
    R"({"ID":1,"Z":2,"_x":3,"i":4,"icon":5,"id0":6,"idx":7,"name":"<b>&amp;</b>\u2028","nested":{"id":9,"a":[1,{"b":null}]}})",
    R"({"a":1.0,"b":-0.0,"c":1e21,"d":0.1,"e":12345678901234567890,"f":[1.5e300,-2],"ü":"é"})",
};

TEST(SandboxStoredDocuments, ServedTextIsWhatDecodingAndEncodingGives) {
  auto db = memoryDb();
  Records records(*db);
  std::vector<int64_t> ids;
  for (const char* text : kDocuments) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    ids.push_back(records.insert("thing", 0, *value)["id"].get<int64_t>());
  }
  // Invalid UTF-8 cannot be written as JSON text above.
  ids.push_back(records.insert("thing", 0, {{"name", std::string("bad\xff\xfe tail")}, {"k", "v"}})["id"].get<int64_t>());
  for (const int64_t id : ids) {
    SCOPED_TRACE(id);
    auto text = records.getText("thing", id);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, decodedAndEncoded(records, "thing", id));
  }
  EXPECT_FALSE(records.getText("thing", 999999).has_value());
  EXPECT_FALSE(records.getText("other", ids.front()).has_value());

  // An update is served as stored too.
  auto changed = *records.get("thing", ids[3]);
  changed["idz"] = "new";
  records.put("thing", changed);
  EXPECT_EQ(*records.getText("thing", ids[3]), decodedAndEncoded(records, "thing", ids[3]));

  // A page as text is the page as values, encoded.
  for (const auto& [offset, limit] : std::vector<std::pair<int64_t, int64_t>>{{0, 20}, {2, 3}, {6, 5}, {50, 5}}) {
    auto page = records.page(RecordQuery("thing"), offset, limit);
    auto text = records.pageText(RecordQuery("thing"), offset, limit);
    EXPECT_EQ(pageText(text.items, text.total).text(), json::marshal(pageJson(page.items, page.total)))
        << offset << "+" << limit;
  }
  EXPECT_FALSE(db->error().has_value()) << *db->error();
}

TEST(SandboxStoredDocuments, DocumentsWrittenByOtherMeansAreServedAlikeAndNormalisedOnce) {
  auto db = memoryDb();
  Records records(*db);
  // As a tool or an older version would write them: any member order, white
  // space, an id inside, and one row that is no document at all.
  for (const char* text : {R"({"zeta": 1, "name": "b", "id": 5, "alpha": "<"})", R"( {"x":1.50,"u":"\u00e9"} )",
                           R"([1,2])", R"({"only":true})"}) {
    auto stmt = db->prepare("INSERT INTO records(kind, body) VALUES('thing', ?1)");
    stmt.bind(1, std::string_view(text));
    stmt.step();
  }
  std::vector<std::string> before;
  for (int64_t id = 1; id <= 4; ++id) before.push_back(records.getText("thing", id).value_or("absent"));
  EXPECT_EQ(before[2], "absent");
  for (int64_t id = 1; id <= 4; ++id) EXPECT_EQ(before[id - 1], decodedAndEncoded(records, "thing", id)) << id;

  EXPECT_EQ(records.normaliseStored(), 3);
  EXPECT_EQ(records.normaliseStored(), 0);
  for (int64_t id = 1; id <= 4; ++id) EXPECT_EQ(records.getText("thing", id).value_or("absent"), before[id - 1]) << id;
  auto left = db->prepare("SELECT COUNT(*) FROM records WHERE canonical = 0");
  ASSERT_TRUE(left.step());
  EXPECT_EQ(left.integer(0), 1);  // the array, never served
}

TEST(SandboxStatements, TheSameTextMayBeInUseTwiceAndIsReusedAfterwards) {
  auto db = memoryDb();
  Records records(*db);
  for (int i = 0; i < 3; ++i) records.insert("thing", 0, {{"n", i}});
  const std::string_view sql = "SELECT id FROM records WHERE kind = ?1 ORDER BY id";
  std::vector<std::pair<int64_t, int64_t>> pairs;
  {
    auto outer = db->prepare(sql);
    outer.bind(1, std::string_view("thing"));
    while (outer.step()) {
      // The same text while the first is stepping: a statement of its own.
      auto inner = db->prepare(sql);
      inner.bind(1, std::string_view("thing"));
      while (inner.step()) pairs.emplace_back(outer.integer(0), inner.integer(0));
    }
  }
  EXPECT_EQ(pairs.size(), 9u);
  // Handed back reset, with no binding left over.
  auto again = db->prepare(sql);
  EXPECT_FALSE(again.step());
  EXPECT_FALSE(db->error().has_value()) << *db->error();
}

int64_t fileSize(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

TEST(SandboxCheckpoints, TheLogIsStartedOverThoughWritesNeverPause) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string path = (dir.path / "state.db").string();
  auto writer = Db::open(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().text;
  Db& db = **writer;
  // The test drives the checkpointer by hand, on a handle of its own.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  sqlite3_exec(handle, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  std::mutex writeLock;
  constexpr int kFrames = 8;
  constexpr int kHardFrames = 64;
  auto checkpointer = Checkpointer::start(path, handle, writeLock, kFrames, kHardFrames);
  ASSERT_TRUE(checkpointer.has_value()) << checkpointer.error().text;

  // Back to back, each commit four pages or more: without the log starting
  // over it would hold them all (28 MB here), with it a few hundred (5 MB).
  const std::string blob(6000, 'x');
  constexpr int kWrites = 1500;
  for (int i = 0; i < kWrites; ++i) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "INSERT INTO jobs(kind, outcome, created_ms, due_ms, input) VALUES('k','s',0,0,?1)", -1,
                       &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, blob.c_str(), static_cast<int>(blob.size()), SQLITE_STATIC);
    {
      std::lock_guard lock(writeLock);
      ASSERT_EQ(sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      ASSERT_EQ(sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_finalize(stmt);
  }
  EXPECT_GT((*checkpointer)->done(), 0u);
  const int64_t unrestarted = int64_t{kWrites} * 4 * 4096;
  EXPECT_LT(fileSize(path + "-wal"), unrestarted / 2);

  // Everything written is there.
  auto count = db.prepare("SELECT COUNT(*) FROM jobs");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), kWrites);
  checkpointer->reset();
  sqlite3_close(handle);
}

}  // namespace
}  // namespace vantorel::sandbox
