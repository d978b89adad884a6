// The course-authoring commands through the real CLI against the real
// sandbox: each command on its main path, and the state staying consistent
// across create, list, update, reorder and delete.
#include <gtest/gtest.h>

#include <algorithm>

#include "sandbox_fixture.hpp"

namespace vantorel::testing {
namespace {

// Keeps the order of the list, so comparing the result with a literal vector checks membership and
// order at once. An item without a numeric id makes at() or get() throw, which fails the test
// instead of giving a shorter vector.
std::vector<int64_t> ids(const nlohmann::json& list) {
  std::vector<int64_t> out;
  for (const auto& item : list) out.push_back(item.at("id").get<int64_t>());
  return out;
}

// Adds nothing to the fixture; it gives these tests their own suite name. The helpers ok, refused
// and id come from SandboxCliTest.
class SandboxAuthoring : public SandboxCliTest {};

TEST_F(SandboxAuthoring, CourseLifecycleKeepsStateConsistent) {
  auto course = ok({"course", "create", "--name", "Linux 入门", "--period", "8", "--description", "基础课程"});
  // An assertion, since the lookups by key below need an object.
  ASSERT_TRUE(course.is_object());
  EXPECT_EQ(course["name"], "Linux 入门");
  EXPECT_EQ(course["type"], 1);  // the CLI creates training courses only
  EXPECT_EQ(course["period"], 8);
  // The text form goes into command arguments and expected messages, while course["id"] stays a
  // JSON number for comparing answers.
  const std::string courseID = id(course);

  auto other = ok({"course", "create", "-n", "Python 进阶", "--period", "4"});
  EXPECT_NE(id(other), courseID);

  // Compares whole objects, so get has to return every member exactly as create reported it.
  EXPECT_EQ(ok({"course", "get", courseID}), course);
  auto all = ok({"course", "list"});
  EXPECT_EQ(all["total"], 2);
  // The list comes back in the order of creation, which the paging check below relies on as well.
  EXPECT_EQ(ids(all["list"]), (std::vector<int64_t>{course["id"], other["id"]}));
  // Both courses have type 1, so it is the name that leaves out the Linux course. "Python" finds
  // "Python 进阶", so a part of the name is enough.
  auto filtered = ok({"course", "list", "--name", "Python", "--type", "1", "--creator-ids", "1"});
  EXPECT_EQ(ids(filtered["list"]), (std::vector<int64_t>{other["id"]}));
  EXPECT_EQ(ok({"course", "list", "--cooperation", "1"})["total"], 0);
  auto paged = ok({"course", "list", "--page", "2", "--page-size", "1"});
  // The total counts every match, not the rows of this page: page 2 with one row per page holds
  // the second course while the total stays 2.
  EXPECT_EQ(paged["total"], 2);
  EXPECT_EQ(ids(paged["list"]), (std::vector<int64_t>{other["id"]}));
  EXPECT_EQ(ok({"course", "author-list"})["list"][0]["id"], 1);

  auto updated = ok({"course", "update", courseID, "--name", "Linux 基础", "--poster", "https://img.example/p.png"});
  EXPECT_EQ(updated["name"], "Linux 基础");
  EXPECT_EQ(updated["description"], "基础课程");  // untouched members stay
  // An update that names no member is accepted and must not blank the ones already stored.
  auto unchanged = ok({"course", "update", courseID});
  EXPECT_EQ(unchanged["name"], "Linux 基础");
  // The markdown holds markup characters, which must come back as they were sent, without
  // escaping.
  auto introduced = ok({"course", "introduce", courseID, "-i", "# 介绍 <b>&</b>"});
  EXPECT_EQ(introduced["introduce"], "# 介绍 <b>&</b>");

  EXPECT_EQ(ok({"course", "delete", courseID})["id"], course["id"]);
  // The id is kept from before the delete: looking it up now gives a 404 that names it, and the
  // total falls from 2 to 1.
  EXPECT_EQ(refused({"course", "get", courseID}), "level=error msg=[404] 课程 " + courseID + " 不存在\n");
  EXPECT_EQ(ok({"course", "list"})["total"], 1);
}

// The steps build on one another. The two reorders decide where the first chapter and its
// scenarios stand in the outline read later, and the chapter's remaining content is what the final
// delete has to take along.
TEST_F(SandboxAuthoring, ChaptersAndScenariosReorderAndCascade) {
  const std::string course = id(ok({"course", "create", "-n", "C", "--period", "1"}));
  auto first = ok({"chapter", "create", "-n", "第一章", "--course-id", course});
  auto second = ok({"chapter", "create", "-n", "第二章", "--course-id", course});
  // Positions count from 0 within the course, in the order of creation.
  EXPECT_EQ(first["listorder_id"], 0);
  EXPECT_EQ(second["listorder_id"], 1);
  auto reordered = ok({"chapter", "reorder", course, "--ids", id(second) + "," + id(first)});
  EXPECT_EQ(ids(reordered["list"]), (std::vector<int64_t>{second["id"], first["id"]}));
  // Lists again after the reorder, so the new order has to be stored and not just echoed in the
  // answer.
  EXPECT_EQ(ids(ok({"chapter", "list", course})["list"]), (std::vector<int64_t>{second["id"], first["id"]}));
  EXPECT_EQ(ok({"chapter", "update", id(first), "-n", "序章", "--course-id", course})["name"], "序章");
  // The chapter exists but under another course, hence a 400 about the mismatch and not a 404.
  EXPECT_EQ(refused({"chapter", "update", id(first), "-n", "x", "--course-id", "999999"}),
            "level=error msg=[400] 章节 " + id(first) + " 不属于课程 999999\n");

  auto s1 = ok({"scenario", "create", "-n", "小节一", "--chapter-id", id(first), "--duration", "30"});
  auto s2 = ok({"scenario", "create", "-n", "小节二", "--chapter-id", id(first), "--description", "d"});
  // No type was passed for this scenario, so 1 is the default.
  EXPECT_EQ(s1["type"], 1);
  EXPECT_EQ(s1["duration"], 30);
  EXPECT_EQ(ok({"scenario", "get", id(s2)})["description"], "d");
  EXPECT_EQ(ok({"scenario", "update", id(s1), "--name", "小节 1", "--duration", "45"})["duration"], 45);
  EXPECT_EQ(ids(ok({"scenario", "reorder", id(first), "--ids", id(s2) + "," + id(s1)})["list"]),
            (std::vector<int64_t>{s2["id"], s1["id"]}));
  EXPECT_EQ(ids(ok({"scenario", "list", id(first)})["list"]), (std::vector<int64_t>{s2["id"], s1["id"]}));
  // A reorder naming a scenario of another chapter changes nothing.
  auto foreign = ok({"scenario", "create", "-n", "别处", "--chapter-id", id(second)});
  EXPECT_EQ(refused({"scenario", "reorder", id(first), "--ids", id(foreign) + "," + id(s1)}),
            "level=error msg=[400] 小节 " + id(foreign) + " 不属于 " + id(first) + "\n");
  EXPECT_EQ(ids(ok({"scenario", "list", id(first)})["list"]), (std::vector<int64_t>{s2["id"], s1["id"]}));

  // The status is read before and after locking, so the lock must be kept by the sandbox between
  // two separate commands.
  EXPECT_EQ(ok({"scenario", "lock-status", id(s1)})["locked"], false);
  EXPECT_EQ(ok({"scenario", "lock", id(s1)})["locked"], true);
  EXPECT_EQ(ok({"scenario", "lock-status", id(s1)})["locked"], true);
  EXPECT_EQ(ok({"scenario", "unlock", id(s1)})["locked"], false);
  auto preview = ok({"scenario", "preview", id(s1)});
  EXPECT_GT(preview["classroom_id"].get<int64_t>(), 0);

  // The chapter list is the course outline, elements included.
  auto element = ok({"element", "init", "--scenario-id", id(s1), "--type", "full_slide", "-n", "幻灯片"});
  auto outline = ok({"chapter", "list", course});
  // Index 1 because the chapter reorder above put the second chapter first.
  const auto& nested = outline["list"][1]["scenarios"];
  // The reference is const, and indexing a const JSON array past its end is undefined, so the size
  // is asserted before nested[1] is read.
  ASSERT_EQ(nested.size(), 2u);
  // Scenario s1 stands at index 1 since the reorder to s2, s1, and the element was created in it.
  EXPECT_EQ(nested[1]["elements"][0]["id"], element["id"]);

  // Removes s2 by itself first, so that s1 and its element are still under the chapter when the
  // chapter is deleted.
  EXPECT_EQ(ok({"scenario", "delete", id(s2)})["id"], s2["id"]);
  EXPECT_EQ(ok({"chapter", "delete", id(first)})["id"], first["id"]);
  // Neither s1 nor its element was deleted directly: both must vanish with the chapter, one and
  // two levels below it.
  EXPECT_EQ(refused({"scenario", "get", id(s1)}), "level=error msg=[404] 小节 " + id(s1) + " 不存在\n");
  EXPECT_EQ(refused({"element", "get", id(element["element"])}),
            "level=error msg=[404] 内容元素 " + id(element["element"]) + " 不存在\n");
  // The cascade stays inside the deleted chapter; its sibling is still listed.
  EXPECT_EQ(ids(ok({"chapter", "list", course})["list"]), (std::vector<int64_t>{second["id"]}));
}

TEST_F(SandboxAuthoring, ElementsTasksAndConditions) {
  const std::string course = id(ok({"course", "create", "-n", "C", "--period", "1"}));
  const std::string chapter = id(ok({"chapter", "create", "-n", "ch", "--course-id", course}));
  const std::string scenario = id(ok({"scenario", "create", "-n", "sc", "--chapter-id", chapter}));

  auto created = ok({"element", "init", "--scenario-id", scenario, "--type", "training", "-n", "实训"});
  ASSERT_TRUE(created["element"].is_object());
  const std::string element = id(created["element"]);
  // The answer to init carries the new id twice, at the top and inside the nested element record.
  EXPECT_EQ(created["id"], created["element"]["id"]);
  const std::string content = R"({"name_config":{"task_list_name":"任务","knowledge_name":"知识点"},"knowledge":[]})";
  auto updated = ok({"element", "update", element, "--type", "training", "--content", content});
  // The content is compared as text, so the stored string has to come back unchanged, with the
  // same member order and spacing.
  EXPECT_EQ(updated["content"], content);
  // A rename alone sends an empty content, which keeps the stored one.
  auto renamed = ok({"element", "update", element, "--type", "training", "--name", "实训一"});
  EXPECT_EQ(renamed["name"], "实训一");
  EXPECT_EQ(renamed["content"], content);
  // The type passed to an update must match that of the stored element; a different one is refused
  // and does not convert it.
  EXPECT_EQ(refused({"element", "update", element, "--type", "full_slide", "--name", "x"}),
            "level=error msg=[400] 内容元素 " + element + " 的类型是 training，不是 full_slide\n");
  auto paper = ok({"element", "init", "--scenario-id", scenario, "--type", "test_paper", "-n", "测验"});
  auto listed = ok({"element", "list", course, scenario});
  EXPECT_EQ(listed["total"], 2);
  // With one row per page, page 2 holds the second element created, the test paper.
  EXPECT_EQ(ok({"element", "list", course, scenario, "--page", "2", "--page-size", "1"})["list"][0]["id"],
            paper["element"]["id"]);
  // Still the name from the accepted rename, so the refused update with "x" left no trace.
  EXPECT_EQ(ok({"element", "get", element})["name"], "实训一");

  auto t1 = ok({"task", "create", "--element-id", element, "-n", "任务一", "--layer", "1", "--description", "做"});
  auto t2 = ok({"task", "create", "--element-id", element, "-n", "任务二", "--layer", "1"});
  EXPECT_EQ(t1["description"], "做");
  auto reordered = ok({"task", "reorder", "--element-id", element, "--ids", id(t2) + "," + id(t1)});
  EXPECT_EQ(ids(reordered["list"]), (std::vector<int64_t>{t2["id"], t1["id"]}));
  // Reordering changes the order only: each task keeps its layer.
  EXPECT_EQ(reordered["list"][0]["layer"], 1);
  EXPECT_EQ(reordered["list"][1]["layer"], 1);
  EXPECT_EQ(ids(ok({"task", "list", "--element-id", element})["list"]), (std::vector<int64_t>{t2["id"], t1["id"]}));
  auto t1Updated = ok({"task", "update", id(t1), "--element-id", element, "-n", "任务 1", "--description", "新",
                       "--analysis", "解析", "--layer", "2", "--listorder-id", "5"});
  EXPECT_EQ(t1Updated["analysis"], "解析");
  EXPECT_EQ(t1Updated["layer"], 2);

  auto condition = ok({"task", "condition", "create", "--element-id", element, "--task-id", id(t1), "--name", "检测",
                       "--type", "0", "--layer", "1", "--score", "2.5", "--script", R"({"cmd":"test -f /tmp/ok"})"});
  // A fractional score must survive the round trip without rounding.
  EXPECT_EQ(condition["score"], 2.5);
  // The script is passed as JSON text but comes back as an object whose members can be read.
  EXPECT_EQ(condition["script"]["cmd"], "test -f /tmp/ok");
  auto changed = ok({"task", "condition", "update", "--element-id", element, "--task-id", id(t1), "--condition-id",
                     id(condition), "--score", "10"});
  // JSON numbers compare by value, so this holds whether 10 is stored as an integer or as a
  // floating-point number.
  EXPECT_EQ(changed["score"], 10);
  EXPECT_EQ(changed["name"], "检测");
  // Reads the condition through its task, so the update must have reached the stored task and not
  // just its own answer.
  auto detail = ok({"task", "get", id(t1), "--element-id", element});
  ASSERT_EQ(detail["conditions"].size(), 1u);
  EXPECT_EQ(detail["conditions"][0]["score"], 10);
  // The condition exists but belongs to t1. Addressed through t2 it counts as not found, unlike
  // the chapter of another course, which gives a 400.
  EXPECT_EQ(refused({"task", "condition", "update", "--element-id", element, "--task-id", id(t2), "--condition-id",
                     id(condition), "--score", "1"}),
            "level=error msg=[404] 任务条件 " + id(condition) + " 不属于任务 " + id(t2) + "\n");
  EXPECT_EQ(ok({"task", "condition", "delete", "--element-id", element, "--task-id", id(t1), "--condition-id",
                id(condition)})["id"],
            condition["id"]);
  EXPECT_EQ(ok({"task", "get", id(t1), "--element-id", element})["conditions"].size(), 0u);

  EXPECT_EQ(ok({"task", "delete", id(t2), "--element-id", element})["id"], t2["id"]);
  EXPECT_EQ(refused({"task", "get", id(t2), "--element-id", element}),
            "level=error msg=[404] 任务 " + id(t2) + " 不存在\n");
  // An element of another type is refused outright; it does not answer with an empty task list.
  EXPECT_EQ(refused({"task", "list", "--element-id", id(paper["element"])}),
            "level=error msg=[400] 内容元素 " + id(paper["element"]) + " 不是 training 类型\n");
  EXPECT_EQ(ok({"element", "delete", element})["id"], created["id"]);
  // Task t1 was never deleted by itself, and the message names the element: the element is looked
  // up before the task.
  EXPECT_EQ(refused({"task", "get", id(t1), "--element-id", element}),
            "level=error msg=[404] 内容元素 " + element + " 不存在\n");
}

// The order matters: the registry must be missing for the first checks, is then created once, and
// has to exist for the account and for the refused second create.
TEST_F(SandboxAuthoring, TenantAndRegistry) {
  auto tenant = ok({"tenant", "detail"});
  EXPECT_EQ(tenant["uuid"], kSandboxTenant);
  EXPECT_EQ(ok({"tenant", "list"})["list"][0]["uuid"], kSandboxTenant);

  auto before = ok({"registry", "detail"});
  // Without a registry, detail still succeeds and reports null, while the account command is
  // refused.
  EXPECT_TRUE(before["harbor"].is_null());
  EXPECT_EQ(refused({"registry", "account"}), "level=error msg=[404] 镜像仓库未开通\n");
  auto registry = ok({"registry", "create"});
  const std::string addr = registry["addr"];
  EXPECT_FALSE(addr.empty());
  EXPECT_EQ(ok({"registry", "info"})["harbor"]["addr"], addr);
  auto account = ok({"registry", "robot-account"});
  // The conversion to std::string is needed: empty() on the JSON value itself is false for any
  // string, even one without characters.
  EXPECT_FALSE(account["name"].get<std::string>().empty());
  EXPECT_FALSE(account["secret"].get<std::string>().empty());
  EXPECT_EQ(refused({"registry", "create"}), "level=error msg=[400] 镜像仓库已存在\n");
}

}  // namespace
}  // namespace vantorel::testing
