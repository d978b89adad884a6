// The sandbox with a long list in its store: pages are cut by the database
// over its indexes (a page costs its rows, not the list), and reads go on
// while another connection holds the database's write lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "sandbox/store.hpp"
#include "sandbox_fixture.hpp"

namespace vantorel::testing {
namespace {

const std::string kApi = std::string("/api/tenant/") + kSandboxTenant;
constexpr int kCourses = 50000;

class SandboxScale : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = (std::filesystem::temp_directory_path() / "vantorel-sandbox-scale-XXXXXX").string();
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    dir = base;
    {
      // The sandbox lays out its schema, then the courses are written
      // straight into its database, as a long-lived tenant would have them.
      SandboxProcess first({"--data", dir.string()});
      ASSERT_TRUE(first.start());
      ASSERT_EQ(first.stop(), 0);
    }
    auto db = sandbox::Db::open((dir / "sandbox.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().text;
    (*db)->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kCourses) +
        ") INSERT INTO records(kind, parent_id, listorder_id, body) "
        "SELECT 'course', 0, i - 1, json_object('name', 'course-' || i, 'type', i % 2, 'creator_id', 1, "
        "'creator_name', '沙箱作者', 'cooperation', 0, 'market_course_id', 0, 'description', '', 'period', 1, "
        "'poster', '', 'introduce', '', 'listorder_id', i - 1) FROM n");
    ASSERT_FALSE((*db)->error().has_value()) << *(*db)->error();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::filesystem::path dir;
};

TEST_F(SandboxScale, APageOfALongListCostsItsRows) {
  SandboxProcess sandbox({"--data", dir.string()});
  ASSERT_TRUE(sandbox.start());
  std::vector<double> millis;
  for (int i = 0; i < 7; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto page = sandbox.platform("GET", kApi + "/course/list?page=1&page_size=20");
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(page.status, 200) << page.body;
    auto data = page.json()["data"];
    EXPECT_EQ(data["total"], kCourses);
    ASSERT_EQ(data["list"].size(), 20u);
    EXPECT_EQ(data["list"][0]["name"], "course-1");
    EXPECT_EQ(data["list"][19]["name"], "course-20");
  }
  std::sort(millis.begin(), millis.end());
  // Paging in memory took hundreds of milliseconds at this size.
  EXPECT_LT(millis[millis.size() / 2], 100.0);

  auto last = sandbox.platform("GET", kApi + "/course/list?page=2500&page_size=20").json()["data"];
  EXPECT_EQ(last["list"].size(), 20u);
  EXPECT_EQ(last["list"][19]["name"], "course-" + std::to_string(kCourses));
  auto filtered = sandbox.platform("GET", kApi + "/course/list?name=course-4999&type=1&page_size=100").json()["data"];
  EXPECT_EQ(filtered["total"], 6);  // 4999 and the odd ones of 49990..49999
  EXPECT_EQ(filtered["list"][0]["name"], "course-4999");
  auto authors = sandbox.platform("GET", kApi + "/course/author/list").json()["data"];
  EXPECT_EQ(authors["list"][0]["course_count"], kCourses);
}

TEST_F(SandboxScale, ReadsGoOnWhileTheWriteLockIsHeld) {
  SandboxProcess sandbox({"--data", dir.string()});
  ASSERT_TRUE(sandbox.start());
  auto created = sandbox.platform("POST", kApi + "/course/create", "name=new&type=1", "application/x-www-form-urlencoded");
  ASSERT_EQ(created.status, 200);
  const std::string id = std::to_string(created.json()["data"]["id"].get<int64_t>());

  auto other = sandbox::Db::open((dir / "sandbox.db").string());
  ASSERT_TRUE(other.has_value()) << other.error().text;
  (*other)->exec("BEGIN IMMEDIATE");
  ASSERT_FALSE((*other)->error().has_value());
  const auto start = std::chrono::steady_clock::now();
  auto page = sandbox.platform("GET", kApi + "/course/list?page=1&page_size=5");
  auto detail = sandbox.platform("GET", kApi + "/course/" + id + "/detail");
  const auto waited = std::chrono::steady_clock::now() - start;
  (*other)->exec("ROLLBACK");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["data"]["total"], kCourses + 1);
  EXPECT_EQ(detail.json()["data"]["name"], "new");
  // A read that queued behind the lock would wait out the busy time-out.
  EXPECT_LT(waited, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vantorel::testing
