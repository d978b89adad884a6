// Argument routines and the action contract of one-call leaves.
#include <fstream>

#include <gtest/gtest.h>

#include "command/args.hpp"
#include "command/root.hpp"
#include "output/output.hpp"
#include "support/json.hpp"

namespace vantorel::command {
namespace {

TEST(ParseID, AcceptsOnlyPlainInt64) {
  EXPECT_EQ(parseID("42", "course_id").value(), 42);
  EXPECT_EQ(parseID("-7", "course_id").value(), -7);
  EXPECT_EQ(parseID("+7", "course_id").value(), 7);
  // 9223372036854775808 is 2^63, one more than an int64 can hold. Surrounding spaces are refused
  // here, unlike in parseIDs.
  for (std::string bad : {"abc", " 1", "1 ", "", "1.0", "9223372036854775808", "0x10"}) {
    auto id = parseID(bad, "course_id");
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().text, "course_id 必须是整数，得到: " + bad);
  }
}

// Duplicates and order are kept as typed, so the result is a list and not a set.
TEST(ParseIDs, TrimsKeepsOrderAndRejectsEmptyPieces) {
  EXPECT_EQ(parseIDs(" 3 , 1,2 ").value(), (std::vector<int64_t>{3, 1, 2}));
  EXPECT_EQ(parseIDs("5,5").value(), (std::vector<int64_t>{5, 5}));
  // The ideographic space U+3000 before the 2 is trimmed like an ASCII space.
  EXPECT_EQ(parseIDs("1,\u30002").value(), (std::vector<int64_t>{1, 2}));
  // One bad or empty piece rejects the whole list, with the same message whatever the cause.
  for (std::string bad : {"", "1,,2", "1,", "a", ",1"}) {
    auto ids = parseIDs(bad);
    ASSERT_FALSE(ids) << bad;
    EXPECT_EQ(ids.error().text, "ids 格式错误，请传入逗号分隔的整数列表");
  }
}

TEST(ResolveContent, ReadsFilesAfterOneAt) {
  // The process ID in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("args-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "note.md") << "hello\n";
  std::ofstream(dir / "@twice") << "at";
  EXPECT_EQ(resolveContent("@" + (dir / "note.md").string()).value(), "hello\n");
  // The leading '@' marks a file; the second one is part of the file name and must be kept.
  EXPECT_EQ(resolveContent("@" + (dir / "@twice").string()).value(), "at");
  EXPECT_EQ(resolveContent("plain@text").value(), "plain@text");
  EXPECT_EQ(resolveContent("").value(), "");
  // A lone '@' gives an empty path, hence the two spaces in the message where the path would
  // stand.
  EXPECT_EQ(resolveContent("@").error().text, "读取文件  失败: open : no such file or directory");
  std::filesystem::remove_all(dir);
}

// A one-leaf tree around platformLeaf, with the client resolver replaced.
class Contract : public ::testing::Test {
 protected:
  void SetUp() override {
    savedWriter_ = output::outWriter();
    output::outWriter() = [this](std::string_view bytes) -> Status {
      printed += bytes;
      return {};
    };
    saved_ = resolveClient();
    resolveClient() = [this](const Invocation&) -> Result<ClientPtr> {
      // Counted before the credentials check, so a refused call counts as well; the tests use this
      // to see whether the resolver was reached.
      ++resolverCalls;
      if (!credentials) return fail("no credentials");
      return ClientPtr(api::Client::New("http://127.0.0.1:1", "t", "u"));
    };
  }
  void TearDown() override {
    resolveClient() = saved_;
    output::outWriter() = savedWriter_;
  }

  // Builds a new tree for each run and puts the program name in front, as argv[0]. The action
  // below ignores its client, so it sends no request to the address given above.
  Status runLeaf(std::vector<const char*> args) {
    CommandSpec root = group("vantorel-cli", "", {group("course", "", {platformLeaf(
        "get", "", {"course_id"}, {stringFlag("script", ""), stringFlag("content", "")},
        [this](const api::Client&, const Ids& ids, const Invocation& invocation) -> Result<api::RawJson> {
          seenIds = ids;
          // Reset in every run, so a body from an earlier call cannot satisfy a later check.
          body = nlohmann::json::object();
          auto injected = injectJSONFlag(invocation, "script", body, "script");
          // The injection error is stored and not returned, so the run itself succeeds even when
          // the script is invalid.
          injectError = injected ? "" : injected.error().text;
          return api::RawJson(std::string("null"));
        })})});
    args.insert(args.begin(), "vantorel-cli");
    return run(root, static_cast<int>(args.size()), args.data());
  }

  ClientResolver saved_;
  output::Writer savedWriter_;
  std::string printed;
  int resolverCalls = 0;
  bool credentials = true;
  Ids seenIds;
  std::string injectError;
  nlohmann::json body;
};

// Fixes the order of checks: number of arguments, then credentials, then the value of the ids. The
// argument "abc" therefore reports missing credentials first, and its own error once they exist.
TEST_F(Contract, CountCheckComesBeforeCredentialsAndIdsAfter) {
  credentials = false;
  auto noArgs = runLeaf({"course", "get"});
  EXPECT_EQ(noArgs.error().text, "参数数量错误，用法: course get <course_id>");
  auto twoArgs = runLeaf({"course", "get", "1", "2"});
  EXPECT_EQ(twoArgs.error().text, "参数数量错误，用法: course get <course_id>");
  EXPECT_EQ(resolverCalls, 0);
  EXPECT_EQ(runLeaf({"course", "get", "abc"}).error().text, "no credentials");
  credentials = true;
  EXPECT_EQ(runLeaf({"course", "get", "abc"}).error().text, "course_id 必须是整数，得到: abc");
  // The two calls with a wrong count never reached the resolver; the two with "abc" did.
  EXPECT_EQ(resolverCalls, 2);
}

TEST_F(Contract, InjectJSONFlagNestsGenericValues) {
  ASSERT_TRUE(runLeaf({"course", "get", "7", "--script", R"({"b":1,"a":[2.5,1e21,"x"]})"}));
  EXPECT_EQ(printed, "{\n  \"data\": null,\n  \"success\": true\n}\n");
  EXPECT_EQ(seenIds, (Ids{7}));
  // The value is parsed and written again, not copied as text: keys come out sorted and 1e21
  // becomes 1e+21.
  EXPECT_EQ(json::marshal(body), R"({"script":{"a":[2.5,1e+21,"x"],"b":1}})");
  ASSERT_TRUE(runLeaf({"course", "get", "7", "--script", "42"}));
  EXPECT_EQ(json::marshal(body), R"({"script":42})");
  // Without the flag the body stays empty, whereas "--script=" below counts as given and fails as
  // empty JSON.
  ASSERT_TRUE(runLeaf({"course", "get", "7"}));
  EXPECT_EQ(json::marshal(body), "{}");
  ASSERT_TRUE(runLeaf({"course", "get", "7", "--script="}));
  EXPECT_EQ(injectError, "--script 不是有效的 JSON：unexpected end of JSON input");
}

}  // namespace
}  // namespace vantorel::command
