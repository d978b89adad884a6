#include <gtest/gtest.h>

#include "api/image.hpp"

namespace vantorel::api {
namespace {

TEST(ImageMinFlavor, AcceptsOnlyTheExactForm) {
  for (const char* ok : {"0.25CPU_512M", "4CPU_4096M", "1CPU_2048M", "16CPU_65536M"}) {
    EXPECT_TRUE(ValidateImageMinFlavor(ok)) << ok;
  }
  for (const char* bad : {"", "4cpu_4096m", "4CPU_4096", ".5CPU_512M", "4CPU_4096M ", " 4CPU_4096M", "4.CPU_1M",
                          "4CPU_4096M\n", "４CPU_4096M", "4CPU4096M"}) {
    auto r = ValidateImageMinFlavor(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "min_flavor 格式错误，应为 <CPU>CPU_<内存>M，例如 0.25CPU_512M 或 4CPU_4096M");
  }
}

TEST(ConnConfig, DefaultIsTheDocumentedText) {
  EXPECT_EQ(kDefaultConnConfig.size(), 198u);
  EXPECT_TRUE(ValidateConnConfig(kDefaultConnConfig));
}

TEST(ConnConfig, ReportsTheFirstProblem) {
  const std::string notJSON =
      R"(conn_config 必须是合法的 JSON 字符串，通常可省略；如需显式传入，应使用新版格式，例如 {"console":{"param":[]}})";
  const std::string empty = R"(conn_config 必须是连接类型到参数表单的对象，通常可省略；例如 {"console":{"param":[]}})";
  const std::string notObject =
      R"(conn_config 每个连接类型的值必须是对象并包含 param 数组，通常可省略；例如 {"console":{"param":[]}})";
  const std::string noParam = R"(conn_config 每个连接类型必须包含 param 数组，通常可省略；例如 {"console":{"param":[]}})";
  const std::string notArray = R"(conn_config 每个连接类型的 param 必须是数组，通常可省略；例如 {"console":{"param":[]}})";
  struct Case {
    const char* text;
    std::string message;  // empty: accepted
  } cases[] = {
      {R"({"console":{"param":[]}})", ""},
      {R"( {"console":{"param":null}} )", ""},
      {R"({"console":{"param":[{"a":1}],"extra":true},"ssh":{"param":[]}})", ""},
      // A repeated member keeps its last value, as a map decoder does.
      {R"({"console":[],"console":{"param":[]}})", ""},
      {"", notJSON},
      {"   ", notJSON},
      {"{", notJSON},
      {"[]", notJSON},
      {R"("x")", notJSON},
      {"1", notJSON},
      {"{} x", notJSON},
      {"{}", empty},
      {"null", empty},
      {R"({"console":[]})", notObject},
      {R"({"console":"x"})", notObject},
      {R"({"console":1})", notObject},
      {R"({"console":{}})", noParam},
      {R"({"console":null})", noParam},
      {R"({"console":{"Param":[]}})", noParam},
      {R"({"console":{"param":{}}})", notArray},
      {R"({"console":{"param":"[]"}})", notArray},
  };
  for (const auto& c : cases) {
    auto r = ValidateConnConfig(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text, c.message) << c.text;
    }
  }
}

TEST(ConnConfig, ManyMembersStayFast) {
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"" : "\"") + std::to_string(i % 150000) + R"(":{"param":[]})";
  text += R"(,"last":{"param":{}}})";
  auto r = ValidateConnConfig(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, R"(conn_config 每个连接类型的 param 必须是数组，通常可省略；例如 {"console":{"param":[]}})");
}

}  // namespace
}  // namespace vantorel::api
