#include <gtest/gtest.h>

#include "service/image_build_decode.hpp"
#include "service/image_build_save.hpp"
#include "service/image_build_start.hpp"

namespace vantorel::service {
namespace {

TEST(ImageBuildJSON, EmptyValues) {
  for (std::string_view empty : {"", " \n", "null", " \"\" ", "{}", "[]"})
    EXPECT_TRUE(isEmptyJSONValue(empty)) << empty;
  for (std::string_view full : {"{ }", "[ ]", "\" \"", "0", "false", R"({"a":1})", "[null]"})
    EXPECT_FALSE(isEmptyJSONValue(full)) << full;
}

TEST(ImageBuildJSON, RawMemberKeepsBytesAndLastMatch) {
  auto v = rawMember(R"({"harbor": { "addr" : "x" }, "HARBOR":[1, 2]})", "harbor");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "[1, 2]");
  auto absent = rawMember("null", "harbor");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, "");
  EXPECT_FALSE(rawMember("", "harbor"));
  EXPECT_FALSE(rawMember("[]", "harbor"));
  EXPECT_FALSE(rawMember(R"({"harbor":)", "harbor"));
}

TEST(ImageBuildStartRules, HarborAddress) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"addr":" harbor.example.com/p// "})", "harbor.example.com/p"},
      {R"("harbor.example.com/")", "harbor.example.com"},
      {R"({"addr":"  "})", ""},
      {R"({"addr":5})", ""},
      {R"("  ")", ""},
      {"[\"h\"]", ""},
      {"not json", ""},
  };
  for (auto [raw, want] : cases) EXPECT_EQ(extractHarborAddr(raw), want) << raw;
}

TEST(ImageBuildStartRules, PayloadFirstBlankDecides) {
  EXPECT_EQ(validateCreateBuildPayload(" ", "", "", "", "", "", "").error().text, "构建 payload 为空");
  EXPECT_EQ(validateCreateBuildPayload("p", "\t", "", "", "", "", "").error().text, "构建配置缺少 region url");
  EXPECT_EQ(validateCreateBuildPayload("p", "u", " ", "", "", "", "").error().text, "构建配置缺少 region token");
  EXPECT_EQ(validateCreateBuildPayload("p", "u", "t", "", "", "", "").error().text, "构建配置缺少 create_build 接口");
  EXPECT_TRUE(validateCreateBuildPayload("p", "u", "t", "/c", "", "", ""));
}

TEST(ImageBuildStartRules, NameAndAlias) {
  auto defaulted = prepareImageBuildName(" \u3000", " my.app_1-x ");
  ASSERT_TRUE(defaulted) << defaulted.error().text;
  EXPECT_EQ(defaulted->name, "my.app_1-x");
  EXPECT_EQ(defaulted->alias, "my.app_1-x");
  EXPECT_TRUE(defaulted->aliasDefaulted);
  auto named = prepareImageBuildName(" 展示 ", "ab");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->alias, "展示");
  EXPECT_FALSE(named->aliasDefaulted);
  EXPECT_EQ(prepareImageBuildName("", "ab\n").value().name, "ab");
  EXPECT_TRUE(prepareImageBuildName("x", "a-"));
  EXPECT_TRUE(prepareImageBuildName("x", "a" + std::string(127, 'z')));
  EXPECT_EQ(prepareImageBuildName("x", "a" + std::string(128, 'z')).error().text, "name 长度必须为 2-128 个字符");
  EXPECT_EQ(prepareImageBuildName("x", "ab\nc").error().text,
            "name 必须以小写英文字母开头，且仅允许小写字母、数字、连字符(-)、下划线(_)和点(.)");
}

TEST(ImageBuildSaveRules, ConnectionTypes) {
  EXPECT_EQ(collectConnectionTypes({R"({" ssh ":{},"console":1})", R"({"console":null,"  ":{}})"}),
            (std::vector<std::string>{"console", "ssh"}));
  EXPECT_TRUE(collectConnectionTypes({"{}", "null", "", R"("console")", "[1]", "{bad"}).empty());
}

TEST(ImageBuildSaveRules, SummaryDecodingIsStrictOnTypes) {
  auto summary = summarizeSavedImage(R"({"id":3,"tags":["a",null],"conn_config":{"vnc":{}}})");
  ASSERT_TRUE(summary) << summary.error().text;
  EXPECT_EQ(summary->tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(summary->connectionTypes, std::vector<std::string>{"vnc"});
  EXPECT_FALSE(summarizeSavedImage(R"({"id":3,"tags":"a"})"));
  EXPECT_FALSE(summarizeSavedImage(R"({"id":3,"tags":[1]})"));
  EXPECT_FALSE(summarizeSavedImage(R"({"id":3,"type":"0"})"));
  EXPECT_FALSE(summarizeSavedImage(R"([])"));
}

}  // namespace
}  // namespace vantorel::service
