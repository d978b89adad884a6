// image list / flavors / save against a fake platform.
#include <gtest/gtest.h>

#include <fstream>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

// Checks the `image` commands end to end: a test stubs the platform's answer on `server`, runs the
// CLI, then compares exit status, stdout and stderr, and often the request the server recorded.
// The fixture supplies a token, a tenant and the server's address, so a test passes just the flags
// it is about. Stubs go in before the run that needs them, and recorded requests are read after
// it. This constant is the connection form that `save` is expected to send when `--conn-config` is
// not given.
constexpr const char* kDefaultConnConfig =
    R"({"console":{"param":[{"name":"终端名称","key":"shell_name","auto_support":false,"type":"string",)"
    R"("placeholder":"输入使用终端的命令, 如 /bin/bash","value":"/bin/bash","is_auto":false}]}})";

class ImageCatalogue : public CliTest {
 protected:
  // The base class and `server` are built before this body runs, so `env`, the config file and
  // `url()` are all ready to use here.
  ImageCatalogue() {
    writeConfig("tok", "t1");
    env["VANTOREL_BASE_URL"] = server.url();
  }
  FakeServer server;
};

TEST_F(ImageCatalogue, ListSendsDefaultsAndPrintsData) {
  // `--name ""` is passed below, but the query expected here holds just the three defaults and no
  // `name`.
  server.stub("GET", "/api/tenant/t1/image/list")
      .withQuery({{"page", "1"}, {"page_size", "20"}, {"images_type", "100"}})
      .reply(200, R"({"status":0,"data":{"images":[{"name":"a<b"}],"total":1}})");
  auto r = run({"image", "list", "--name", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"images\": [\n      {\n        \"name\": \"a\\u003cb\"\n      }\n    ],\n"
            "    \"total\": 1\n  },\n  \"success\": true\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "tok");
}

TEST_F(ImageCatalogue, ListPassesFlags) {
  server.stub("GET", "/api/tenant/t1/image/list")
      .withQuery({{"page", "3"}, {"page_size", "5"}, {"name", "py thon"}, {"images_type", "0"}})
      .reply(200, R"({"status":0,"data":[]})");
  auto r = run({"image", "list", "--page", "3", "--page-size", "5", "--name", "py thon", "--images-type", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"data\": [],\n  \"success\": true\n}\n");
  // The raw query pins the encoding: parameters are sorted by key, not in flag order, so
  // `images_type` leads although it was given last, and the space in `py thon` becomes `+`.
  EXPECT_EQ(server.requests().at(0).rawQuery, "images_type=0&name=py+thon&page=3&page_size=5");
}

TEST_F(ImageCatalogue, FlavorsAndItsAlias) {
  // Both stubs share one path and differ in `type`: the run without a flag must ask for 0, and the
  // `family` alias passes its 1 through.
  server.stub("GET", "/api/tenant/t1/image-families/list").withQuery({{"type", "0"}}).reply(
      200, R"({"status":0,"data":{"images_families":[]}})");
  server.stub("GET", "/api/tenant/t1/image-families/list").withQuery({{"type", "1"}}).reply(
      200, R"({"status":0,"data":null})");
  auto a = run({"image", "flavors"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "{\n  \"data\": {\n    \"images_families\": []\n  },\n  \"success\": true\n}\n");
  auto b = run({"image", "family", "--type", "1"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, "{\n  \"data\": null,\n  \"success\": true\n}\n");
}

TEST_F(ImageCatalogue, ListReportsPlatformError) {
  server.stub("GET", "/api/tenant/t1/image/list").reply(200, R"({"status":-1,"message":"无权限"})");
  auto r = run({"image", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Just the end is compared, because a JSON log line holding the response comes before this line
  // on stderr.
  EXPECT_TRUE(r.err.ends_with("level=error msg=[-1] 无权限\n")) << r.err;
}

TEST_F(ImageCatalogue, SaveSendsDefaultsWithConfigurationAsString) {
  server.stub("POST", "/api/tenant/t1/image-builder/image/save").reply(200, R"({"status":0,"data":{"id":9}})");
  // The blanks around `py` and the empty tag must reach the body unchanged; an empty `--image-tag`
  // counts as given, unlike a missing one.
  auto r = run({"image", "save", "--image-name", " py ", "--image-tag", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"id\": 9\n  },\n  \"success\": true\n}\n");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  std::string quoted;
  // The configuration travels as a JSON string inside the JSON body, so its quotes need a
  // backslash: `{"console"` becomes `{\"console\"`. Escaping quotes alone is enough because the
  // constant holds no backslash, control character or angle bracket.
  for (char ch : std::string(kDefaultConnConfig)) {
    if (ch == '"') quoted += '\\';
    quoted += ch;
  }
  EXPECT_EQ(req.body, R"({"image_name":" py ","image_tag":"","conn_config":")" + quoted +
                          R"(","min_flavor":"4CPU_4096M"})");
}

TEST_F(ImageCatalogue, SaveReadsConfigurationFromFile) {
  server.stub("POST", "/api/tenant/t1/image-builder/image/save").reply(200, R"({"status":0})");
  const auto path = home() / "conn.json";
  std::ofstream(path) << "{\"ssh\": {\"param\": [\"<x>\"]}}\n";
  auto r = run({"image", "save", "--image-name", "py", "--image-tag", "v1", "--conn-config", "@" + path.string(),
                "--min-flavor", "0.25CPU_512M"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"data\": null,\n  \"success\": true\n}\n");
  EXPECT_EQ(server.requests().at(0).body,
            R"({"image_name":"py","image_tag":"v1","conn_config":"{\"ssh\": {\"param\": [\"\u003cx\u003e\"]}}\n",)"
            R"("min_flavor":"0.25CPU_512M"})");
}

TEST_F(ImageCatalogue, SaveRefusesBadInputBeforeAnyRequest) {
  const std::string notJSON =
      R"(conn_config 必须是合法的 JSON 字符串，通常可省略；如需显式传入，应使用新版格式，例如 {"console":{"param":[]}})";
  const std::string minFlavor = "min_flavor 格式错误，应为 <CPU>CPU_<内存>M，例如 0.25CPU_512M 或 4CPU_4096M";
  const std::string missing = (home() / "none.json").string();
  // `{}` is valid JSON but names no connection type, so it gets a message of its own, while `[]`
  // gets the same one as an empty value.
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {{"--conn-config", ""}, notJSON},
      {{"--conn-config", "{}"},
       R"(conn_config 必须是连接类型到参数表单的对象，通常可省略；例如 {"console":{"param":[]}})"},
      {{"--min-flavor", "4CPU_4096"}, minFlavor},
      {{"--min-flavor", ""}, minFlavor},
      // The configuration is checked before the flavor.
      {{"--conn-config", "[]", "--min-flavor", "x"}, notJSON},
      {{"--conn-config", "@" + missing},
       "读取文件 " + missing + " 失败: open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // The name and tag are valid in each case, so the refusal can come only from the flags
    // appended after them.
    std::vector<std::string> args{"image", "save", "--image-name", "py", "--image-tag", "v1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << c.flags[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "level=error msg=" + c.message + "\n");
  }
  // One check after the loop covers all the cases, since the same server would have recorded a
  // request from any of them.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ImageCatalogue, SaveRequiresImageTag) {
  auto r = run({"image", "save", "--image-name", "py"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("image-tag"), std::string::npos) << r.err;
}

TEST_F(ImageCatalogue, CommandsNeedCredentialsFirst) {
  // Without the config file there is no token. The flavor `bad` is wrong as well, so the message
  // shows that credentials are checked before the flags' values.
  std::filesystem::remove(configPath());
  auto r = run({"image", "save", "--image-name", "py", "--image-tag", "v1", "--min-flavor", "bad"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "level=error msg=未配置 JWT Token，请先运行 auth login 或设置 VANTOREL_JWT_TOKEN 环境变量\n");
}

}  // namespace
}  // namespace vantorel::testing
