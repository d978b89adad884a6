#include <gtest/gtest.h>

#include "api/element.hpp"
#include "command/element_content.hpp"

namespace vantorel::command {
namespace {

std::string errorOf(const Status& s) {
  return s ? std::string("ok") : s.error().text;
}

TEST(TestPaperContent, JudgesQuestionsInOrder) {
  const std::string good = R"({"name":"q","score":"5","type":1,"answer":["a"]})";
  const std::string choice = R"({"name":"q","score":"5","options":["a","b"],"answer":[0]})";
  struct Case {
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[]", "ok"},
      {"null", "ok"},
      {"[" + good + "," + choice + "]", "ok"},
      {"[" + good + R"(,{"name":"q","score":"","answer":[1]}])", "第 2 题分数不能为空"},
      {R"([{"score":"1"}])", "第 1 题题目内容不能为空"},
      {"[null]", "第 1 题题目内容不能为空"},
      // No type counts as a choice question.
      {R"([{"name":"q","score":"1","answer":[1]}])", "第 1 题为选择题，选项不能为空"},
      {R"([{"name":"q","score":"1","type":0,"options":[],"answer":[1]}])", "第 1 题为选择题，选项不能为空"},
      {R"([{"name":"q","score":"1","type":2}])", "第 1 题答案不能为空"},
      {R"([{"name":"q","score":"1","type":2,"answer":[]}])", "第 1 题答案不能为空"},
      // Decoding runs over the whole paper before any question is judged.
      {R"([{"name":""},{"name":"q","score":5}])",
       "test_paper content 结构不正确: json: cannot unmarshal number 5 into Go struct field .score of type string"},
      {R"([{"name":"q","score":"1","type":"0"}])",
       "test_paper content 结构不正确: json: cannot unmarshal string into Go struct field .type of type int64"},
      {R"([{"name":"q","score":"1","options":[1]}])",
       "test_paper content 结构不正确: json: cannot unmarshal number into Go struct field .options of type string"},
      {R"({"name":"q"})",
       "test_paper content 结构不正确: json: cannot unmarshal object into Go value of type []struct"},
      {"[", "test_paper content 结构不正确: unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(validateTestPaperContent(c.content)), c.want) << c.content;
}

TEST(TrainingContent, ChecksMemberTypes) {
  EXPECT_EQ(errorOf(validateTrainingContent("null")), "ok");
  EXPECT_EQ(errorOf(validateTrainingContent(
                R"({"name_config":{"task_list_name":"t","knowledge_name":"k"},"selector":[1,"a"],"resources":[],)"
                R"("knowledge":[{"name":"n","describe":"d","order":"1"},null],"other":5})")),
            "ok");
  for (const std::string bad : {"[]", R"({"selector":{}})", R"({"knowledge":[{"order":1}]})",
                                R"({"name_config":{"knowledge_name":2}})", R"({"resources":"x"})", "{"}) {
    auto text = errorOf(validateTrainingContent(bad));
    EXPECT_TRUE(text.starts_with("training content 结构不正确: ")) << bad << " -> " << text;
  }
}

TEST(ContentRules, OnlyTrainingAndTestPaperAreChecked) {
  EXPECT_EQ(contentRules().size(), 2u);
  EXPECT_TRUE(contentRules().contains("training"));
  EXPECT_TRUE(contentRules().contains("test_paper"));
}

TEST(ExtractElementID, ReadsElementIdOrZero) {
  EXPECT_EQ(api::extractElementID(R"({"element":{"id":42,"name":"x"}})"), 42);
  EXPECT_EQ(api::extractElementID(R"({"id":42})"), 0);
  EXPECT_EQ(api::extractElementID(R"({"element":{"id":"42"}})"), 0);
  EXPECT_EQ(api::extractElementID(R"({"element":null})"), 0);
  EXPECT_EQ(api::extractElementID("[1]"), 0);
  EXPECT_EQ(api::extractElementID(""), 0);
  EXPECT_EQ(api::extractElementID("not json"), 0);
}

}  // namespace
}  // namespace vantorel::command
