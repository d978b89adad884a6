// image build start and image build save against a fake platform, a fake
// object store and a fake region image builder, and the whole chain
// start -> wait -> save.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"
#include "support/stderr_lines.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// Drives `image build start`, `save` and, in one chain, `wait` through the command line and checks
// exact output together with the requests that fake HTTP servers recorded. A start run learns its
// hosts step by step: the environment names the platform, the platform's presigned answer names
// the object store, and its payload answer names the region builder. The fixtures therefore splice
// the servers' own URLs into the stubbed answers, and stubs must be in place before the run that
// needs them. ImageBuildTrace reuses the start fixture for diagnostics, while ImageBuildSave needs
// the platform alone.
constexpr const char* kRepo = "/api/tenant/t1/harbor/detail";
constexpr const char* kConfig = "/api/s3/config";
constexpr const char* kPutURL = "/api/s3/put-url";
constexpr const char* kCreate = "/api/tenant/t1/image-builder/store";
constexpr const char* kTag = "/api/tenant/t1/image-builder/tags/store";
constexpr const char* kTagUpdate = "/api/tenant/t1/image-builder/tags/22/update";
constexpr const char* kFilesStore = "/api/tenant/t1/image-builder/files/store";
constexpr const char* kPayload = "/api/tenant/t1/image/v3/builder/create-build-payload";
constexpr const char* kSubmit = "/api/v1/imagebuilder/create";

// Puts `data` into the platform's answer envelope as raw JSON, without quoting or escaping.
// `ok("null")` gives `{"status":0,"message":"ok","data":null}`, so a string value has to bring its
// own quotes.
std::string ok(const std::string& data) {
  return R"({"status":0,"message":"ok","data":)" + data + "}";
}

// Reduces recorded requests to "METHOD path" in their recorded order, so a whole sequence can be
// compared at once. The query is not part of it: the config lookup shows as `GET /api/s3/config`
// although it was sent with a business_type.
std::vector<std::string> paths(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

class ImageBuildStart : public CliTest {
 protected:
  // The tenant `t1` written here is the one in the path constants above, so the two must change
  // together. The servers are members and already exist when this body runs, which is why
  // `platform.url()` can be used. The `ctx` directory has to be made first, as opening an output
  // stream does not create parent directories.
  ImageBuildStart() {
    writeConfig("tok", "t1");
    env["VANTOREL_BASE_URL"] = platform.url();
    fs::create_directories(home() / "ctx");
  }

  // Writes a context file and returns its path. The stream is a temporary that closes at the end
  // of its statement, so the bytes are on disk before the path is handed out. Binary mode keeps
  // the length equal to `content.size()`, which the upload stubs rely on. A second call with the
  // same name replaces the content.
  std::string file(const std::string& name, const std::string& content) {
    auto path = home() / "ctx" / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Builds a valid command line and appends `extra` after it. For single-valued flags the later
  // one wins, so `start({"--name", "a"})` tests the name `a` and leaves the other defaults valid.
  // The default name is padded with spaces on purpose: the requests and output are expected to
  // carry `demo-app`.
  std::vector<std::string> start(std::vector<std::string> extra) {
    std::vector<std::string> args{
        "image", "build", "start", "--name", " demo-app ", "--tag", "v1", "--dockerfile", "FROM ubuntu:22.04\n"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // `harbor` is raw JSON, because the platform may answer with an object holding `addr` or with a
  // plain string, and the tests use both forms.
  void stubRepository(const std::string& harbor = R"({"addr":"harbor.example.com/tenant-1/"})") {
    platform.stub("GET", kRepo).reply(200, ok(R"({"harbor":)" + harbor + R"(,"account":{"name":"robot"}})"));
  }
  // The ids tie the later steps together: 11 must come back as `build_id` in the tag request, and
  // 22 is also written into the path of kTagUpdate, so changing one here means changing that
  // constant.
  void stubRecords() {
    platform.stub("POST", kCreate).reply(200, ok(R"({"id":11,"name":"demo-app"})"));
    platform.stub("POST", kTag).reply(200, ok(R"({"id":22})"));
    platform.stub("POST", kTagUpdate).reply(200, ok("null"));
  }
  // Points the run at the region server. The URL ends in a slash, which stays in the printed
  // `region_url` while the submission still has to arrive at exactly kSubmit. `get_build_info` is
  // blank, so the command must fall back to its built-in info path; `status_api` does the same
  // unless a test passes its own.
  void stubPayload(const std::string& token = "rtok", const std::string& statusAPI = "") {
    platform.stub("POST", kPayload)
        .reply(200, ok(R"({"payload":"PAYLOAD&TEXT","build_config":{"url":")" + region.url() + R"(/","token":")" +
                       token + R"(","apis":{"create_build":"/api/v1/imagebuilder/create","build_status":")" +
                       statusAPI + R"(","stop_build":"","get_build_info":"  "}}})"));
  }
  // Stubs both halves of one upload: the platform's presigned answer and the store's PUT. `name`
  // is the name after upload, not the local one, so `app.py:src/main.py` needs `main.py`. `size`
  // is matched in the query and must equal the file's byte count, for example 9 for `print(1)`
  // with its newline. `status` applies to the PUT; the presigned answer succeeds either way.
  void stubUpload(const std::string& name, int64_t size, int status = 200) {
    platform.stub("GET", kPutURL)
        .withQuery({{"business_type", "image_build_files"},
                    {"tenant_id", "t1"},
                    {"file_name", name},
                    {"file_size", std::to_string(size)}})
        .reply(200, ok(R"({"url":")" + store.url() + "/bucket/" + name + R"(?X-Sig=s3cr3t","key":"k/)" + name +
                       R"(","get_url":"","headers":{"x-amz-meta-kind":["ctx"]}})"));
    store.stub("PUT", "/bucket/" + name).reply(status, status == 200 ? "" : "<Error>AccessDenied</Error>\n", "");
  }

  // Three separate servers, so a test can tell which host received a request and with which
  // credentials.
  FakeServer platform;
  FakeServer store;
  FakeServer region;
};

// Follows one full run with two files and checks the printed result, the order of calls, and then
// each request body and the headers that matter at each of the three servers.
TEST_F(ImageBuildStart, CreatesUploadsRegistersAndSubmits) {
  auto app = file("app.py", "print(1)\n");
  auto logo = file("logo.png", "PNG!");
  // The key ` .PNG ` checks that extensions are trimmed and compared without regard to case. Its
  // blank type makes the command choose a type itself, which shows up below as `image/png`, while
  // `.py` keeps the type given here.
  platform.stub("GET", kConfig)
      .withQuery({{"business_type", "image_build_files"}})
      .reply(200,
             ok(R"({"config":{"file_max_size":1,"file_type":{".py":"text/x-python"," .PNG ":" "},"is_public":0}})"));
  stubRepository();
  stubRecords();
  stubUpload("main.py", 9);
  stubUpload("logo.png", 4);
  platform.stub("POST", kFilesStore).reply(200, ok("{}"));
  stubPayload("rtok", "/custom/:build_id/state");
  region.stub("POST", kSubmit).reply(200, R"({"build_id":77,"build_uuid":"bu-77"})");

  // Covers both file forms: `path:target` sets the name and path inside the image, and `@path`
  // without a target uploads under the local name with no path. The later `--dockerfile` replaces
  // the default from start().
  auto r = run(start({"--alias", " 演示 ", "--readme", " hello ", "--files", app + ":src/main.py", "--files",
                      "@" + logo, "--dockerfile", "FROM vantorel/python:3.11 AS base\r\nCOPY src/main.py /app/\r\n"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // `build_id` repeats the region's id, 77, not the platform's 11. The status address is the one
  // from the payload answer, and the info address is the built-in one because the answer left it
  // blank. Key order is part of the comparison.
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"build_id\": 77,\n    \"region_build_id\": 77,\n"
            "    \"platform_build_id\": 11,\n    \"platform_tag_id\": 22,\n    \"build_uuid\": \"bu-77\",\n"
            "    \"region_url\": \"" +
                region.url() +
                "/\",\n    \"region_token\": \"rtok\",\n"
                "    \"status_api\": \"/custom/:build_id/state\",\n"
                "    \"info_api\": \"/api/v1/imagebuilder/:build_id/info\",\n"
                "    \"prepared\": {\n      \"name\": {\n        \"name\": \"demo-app\",\n"
                "        \"alias\": \"演示\",\n        \"alias_defaulted\": false\n      },\n"
                "      \"dockerfile_rewrites\": [\n        {\n          \"from\": \"vantorel/python:3.11\",\n"
                "          \"to\": \"harbor.example.com/vantorel/python:3.11\",\n"
                "          \"kind\": \"platform_local\"\n        }\n      ],\n"
                "      \"files\": [\n        {\n          \"name\": \"main.py\",\n          \"size\": 9,\n"
                "          \"type\": \"text/x-python\",\n          \"path\": \"src/main.py\",\n"
                "          \"address\": \"k/main.py\"\n        },\n        {\n          \"name\": \"logo.png\",\n"
                "          \"size\": 4,\n          \"type\": \"image/png\",\n          \"path\": \"\",\n"
                "          \"address\": \"k/logo.png\"\n        }\n      ]\n    }\n  },\n  \"success\": true\n}\n");

  // The sequential steps in order; the two presigned-URL requests may come
  // in either order.
  auto seen = paths(platform.requests());
  // Five fixed steps, two presigned requests, the file registration and the payload request make
  // nine.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
            (std::vector<std::string>{"GET /api/s3/config", std::string("GET ") + kRepo, std::string("POST ") + kCreate,
                                      std::string("POST ") + kTag, std::string("POST ") + kTagUpdate}));
  EXPECT_EQ(seen[5], "GET /api/s3/put-url");
  EXPECT_EQ(seen[6], "GET /api/s3/put-url");
  // Registration follows both presigned requests, since it sends the `key` that each of those
  // answers supplied.
  EXPECT_EQ(seen[7], std::string("POST ") + kFilesStore);
  EXPECT_EQ(seen[8], std::string("POST ") + kPayload);

  // In a raw string `\r\n` stands for those four characters, which is how the line ending looks
  // inside a JSON body. Only the base image gets the registry host; the `COPY` line and the line
  // endings stay as given.
  const std::string dockerfile =
      R"(FROM harbor.example.com/vantorel/python:3.11 AS base\r\nCOPY src/main.py /app/\r\n)";
  // Alias and readme arrive trimmed: ` 演示 ` and ` hello ` were given on the command line.
  EXPECT_EQ(platform.requests("POST", kCreate).at(0).body,
            R"({"name":"demo-app","alias":"演示","type":0,"is_win":0,"readme":"hello","vm_image":null})");
  EXPECT_EQ(platform.requests("POST", kTag).at(0).body, R"({"build_id":11,"name":"v1"})");
  EXPECT_EQ(platform.requests("POST", kTagUpdate).at(0).body, R"({"dockerfile":")" + dockerfile + R"("})");
  // The list keeps the order of the `--files` flags, even though the uploads run side by side and
  // may finish in another order.
  EXPECT_EQ(platform.requests("POST", kFilesStore).at(0).body,
            R"({"tag_id":22,"parent":"","files":[)"
            R"({"name":"main.py","size":9,"type":"text/x-python","path":"src/main.py","address":"k/main.py"},)"
            R"({"name":"logo.png","size":4,"type":"image/png","path":"","address":"k/logo.png"}]})");
  // The payload request must carry the rewritten Dockerfile too, the same text that was stored on
  // the tag, or the region would build from a different base image than the one recorded.
  EXPECT_EQ(
      platform.requests("POST", kPayload).at(0).body,
      R"({"base_image_id":"kxegzzypdr","base_image_tag":"latest","dockerfile":")" + dockerfile + R"(","tag_id":22})");
  EXPECT_EQ(platform.requests("POST", kPayload).at(0).header("Content-Type"), "application/json");

  // The object store gets the bytes, the presigned headers and nothing of
  // the platform's credentials.
  auto put = store.requests("PUT", "/bucket/main.py").at(0);
  EXPECT_EQ(put.rawQuery, "X-Sig=s3cr3t");
  EXPECT_EQ(put.body, "print(1)\n");
  // The length sent to the store equals the `file_size` promised when the presigned URL was
  // requested.
  EXPECT_EQ(put.header("Content-Length"), "9");
  // The answer gave this header in lower case with a list of values; the one value is sent as
  // plain text, and the lookup here uses other capitals.
  EXPECT_EQ(put.header("X-Amz-Meta-Kind"), "ctx");
  EXPECT_EQ(put.header("Authorization"), std::nullopt);
  EXPECT_EQ(store.requests("PUT", "/bucket/logo.png").at(0).body, "PNG!");

  auto submit = region.requests().at(0);
  // The region token is sent as it came, with no scheme word such as `Bearer` before it.
  EXPECT_EQ(submit.header("Authorization"), "rtok");
  auto fields = submit.multipart();
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].name, "payload");
  // The `&` must arrive unchanged. A multipart field carries it literally, where a URL-encoded
  // form would need it escaped.
  EXPECT_EQ(fields[0].value, "PAYLOAD&TEXT");
  EXPECT_EQ(fields[0].fileName, "");
}

// The config, presigned-URL and file registration calls are left without stubs here, because a run
// without `--files` has no use for them. The repository answer is a plain string this time.
TEST_F(ImageBuildStart, WithoutFilesSendsNoUploadRequests) {
  stubRepository(R"("harbor.example.com/x/")");
  stubRecords();
  stubPayload();
  region.stub("POST", kSubmit).reply(200, R"({"build_id":5,"build_uuid":""})");
  // A blank alias counts as none: the name takes its place and `alias_defaulted` turns true.
  auto r = run(start({"--alias", "  "}));
  ASSERT_EQ(r.status, 0) << r.err;
  // `files` is left out of the result when there are none, while `dockerfile_rewrites` is still
  // printed as an empty list because `ubuntu:22.04` needed no rewrite.
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"build_id\": 5,\n    \"region_build_id\": 5,\n"
            "    \"platform_build_id\": 11,\n    \"platform_tag_id\": 22,\n    \"build_uuid\": \"\",\n"
            "    \"region_url\": \"" +
                region.url() +
                "/\",\n    \"region_token\": \"rtok\",\n"
                "    \"status_api\": \"/api/v1/imagebuilder/:build_id/status\",\n"
                "    \"info_api\": \"/api/v1/imagebuilder/:build_id/info\",\n"
                "    \"prepared\": {\n      \"name\": {\n        \"name\": \"demo-app\",\n"
                "        \"alias\": \"demo-app\",\n        \"alias_defaulted\": true\n      },\n"
                "      \"dockerfile_rewrites\": []\n    }\n  },\n  \"success\": true\n}\n");
  // Without `--readme` the key is absent from the body, whereas `vm_image` is sent as null.
  EXPECT_EQ(platform.requests("POST", kCreate).at(0).body,
            R"({"name":"demo-app","alias":"demo-app","type":0,"is_win":0,"vm_image":null})");
  EXPECT_EQ(platform.requests("POST", kTagUpdate).at(0).body, R"({"dockerfile":"FROM ubuntu:22.04\n"})");
}

TEST_F(ImageBuildStart, LocalRefusalsComeBeforeAnyRequest) {
  auto dir = (home() / "ctx").string();
  // The length cases sit just past the limit: `a` plus 128 letters is 129 characters, and so is
  // the long tag. In the target cases the test creates neither `x.txt` nor `a`, yet the message is
  // about the target, so the target is checked before the local file is opened.
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {{"--name", "a"}, "name 长度必须为 2-128 个字符"},
      {{"--name", "1app"}, "name 必须以小写英文字母开头，且仅允许小写字母、数字、连字符(-)、下划线(_)和点(.)"},
      {{"--name", "App"}, "name 必须以小写英文字母开头，且仅允许小写字母、数字、连字符(-)、下划线(_)和点(.)"},
      {{"--name", "a" + std::string(128, 'b')}, "name 长度必须为 2-128 个字符"},
      {{"--name", " "}, "name 不能为空"},
      {{"--tag", std::string(129, 't')}, "tag 长度不能超过 128 个字符"},
      {{"--tag", "v1:latest"}, "tag 仅允许字母、数字、连字符(-)、下划线(_)和点(.)"},
      {{"--tag", "a/b"}, "tag 仅允许字母、数字、连字符(-)、下划线(_)和点(.)"},
      {{"--dockerfile", " \n\t\r\n"}, "dockerfile 不能为空"},
      {{"--files", "x.txt:../../etc/passwd"}, "镜像构建文件 target 不允许路径穿越: ../../etc/passwd"},
      {{"--files", dir}, "镜像构建文件必须是普通文件: " + dir},
      {{"--files", "a:/abs"}, "镜像构建文件 target 必须是相对路径: /abs"},
      // Every comma splits, so a trailing one is an empty entry.
      {{"--files", file("a.txt", "a") + ","}, "镜像构建文件不能为空"},
  };
  // No stub is in place during this loop, so a check that moved behind the first request would
  // produce a different error and fail the comparison.
  for (const auto& c : cases) {
    auto r = run(start(c.flags));
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "level=error msg=" + c.message + "\n");
  }
  // A leading `@` reads the Dockerfile from a path, and the error shows that path without the `@`.
  auto missingDockerfile =
      run({"image", "build", "start", "--name", "ab", "--tag", "v1", "--dockerfile", "@" + dir + "/none"});
  EXPECT_EQ(missingDockerfile.err,
            "level=error msg=读取文件 " + dir + "/none 失败: open " + dir + "/none: no such file or directory\n");
  // A tag of exactly 128 characters passes the local checks and reaches the
  // repository check.
  platform.stub("GET", kRepo).reply(403, R"({"status":-1,"message":"forbidden"})");
  auto longTag = run(start({"--tag", std::string(128, 't')}));
  // A platform error prints two lines, the logged answer and then the final message. A 403 from
  // the repository lookup gets its own wording, in place of the platform's `forbidden`, which
  // remains in the first line.
  EXPECT_EQ(
      longTag.err,
      R"({"body":"{\"status\":-1,\"message\":\"forbidden\"}","level":"error","message":"forbidden","msg":"岚桉 API 返回错误","status_code":403})"
      "\nlevel=error msg=未开通虚拟资源制作能力\n");
}

// Separates a repository that is not open from a lookup that failed or could not be read; each has
// its own message, so a change in how `harbor` is parsed must keep these cases apart.
TEST_F(ImageBuildStart, RepositoryMustBeOpen) {
  for (std::string harbor : {"null", "{}", "[]", R"("")", " "}) {
    // The single space is a marker for leaving the `harbor` key out altogether; the other values
    // are inserted as they stand.
    platform.stub("GET", kRepo).reply(200, ok(harbor == " " ? R"({"account":{}})" : R"({"harbor":)" + harbor + "}"));
    auto r = run(start({}));
    EXPECT_EQ(r.status, 1) << harbor;
    EXPECT_EQ(r.err, "level=error msg=镜像仓库未开通，不允许执行镜像构建\n") << harbor;
  }
  // Unlike the 403 above, a 500 keeps the platform's own message with the status in front.
  platform.stub("GET", kRepo).reply(500, R"({"status":-1,"message":"down"})");
  auto other = run(start({}));
  EXPECT_TRUE(other.err.ends_with("\nlevel=error msg=[500] down\n")) << other.err;
  // `data` is an array where an object is expected, which is a parse failure and not a closed
  // repository.
  platform.stub("GET", kRepo).reply(200, ok("[1]"));
  auto shape = run(start({}));
  EXPECT_EQ(shape.err,
            "level=error msg=解析镜像仓库信息响应失败: json: cannot unmarshal array into Go value of type struct\n");
  // Platform-local base images need the registry address.
  stubRepository(R"({"addr":"  "})");
  auto noAddr = run(start({"--dockerfile", "FROM vantorel/x\n"}));
  EXPECT_EQ(noAddr.err, "level=error msg=Dockerfile 基础镜像 \"vantorel/x\" 解析失败: 无法获取 harbor.addr\n");
}

// What each fault leaves on the platform: the requests made, and nothing
// after the failing step.
TEST_F(ImageBuildStart, FaultsStopAtTheFailingStep) {
  // A payload answer without a token: build, tag and Dockerfile exist, no
  // region build.
  stubRepository();
  stubRecords();
  stubPayload("");
  auto noToken = run(start({}));
  EXPECT_EQ(noToken.status, 1);
  EXPECT_EQ(noToken.err, "level=error msg=构建配置缺少 region token\n");
  // The token is checked before the submission, so the region server has seen nothing.
  EXPECT_TRUE(region.requests().empty());
  platform.verify();

  // A build answer without an id stops before the tag.
  stubRepository();
  platform.stub("POST", kCreate).reply(200, ok(R"({"name":"demo-app"})"));
  auto noID = run(start({}));
  EXPECT_EQ(noID.err, "level=error msg=解析镜像构建任务响应失败: 缺少 id\n");
  platform.verify();

  stubRepository();
  // The id is a JSON string here. It is refused rather than converted, even though `"11"` would
  // read as a number.
  platform.stub("POST", kCreate).reply(200, ok(R"({"id":"11"})"));
  auto badID = run(start({}));
  EXPECT_EQ(badID.err,
            "level=error msg=解析镜像构建任务响应失败: json: cannot unmarshal string into Go struct "
            "field .id of type int64\n");
  platform.verify();

  // A region answer without a build id cannot be followed.
  stubRepository();
  stubRecords();
  stubPayload();
  region.stub("POST", kSubmit).reply(200, "");
  auto noBuild = run(start({}));
  EXPECT_EQ(noBuild.err, "level=error msg=解析 region 构建提交响应失败: 缺少 build_id\n");

  stubRepository();
  stubRecords();
  stubPayload();
  // With a failing status the region's answer is logged first, under a message of its own, and the
  // last line falls back to a general text behind the status.
  region.stub("POST", kSubmit).reply(502, "");
  auto regionDown = run(start({}));
  EXPECT_EQ(regionDown.err,
            "{\"body\":\"\",\"level\":\"error\",\"msg\":\"region 镜像构建接口返回错误\",\"status_code\":502}\n"
            "level=error msg=[502] 请求失败\n");
}

// One of five uploads fails: the other four still reach the store, the
// failure is reported and nothing is registered.
TEST_F(ImageBuildStart, FailedUploadKeepsOthersAndRegistersNothing) {
  std::vector<std::string> flags;
  // The `*` entry admits files of every extension, and no size limit is set.
  platform.stub("GET", kConfig).reply(200, ok(R"({"config":{"file_type":{"*":""}}})"));
  for (int i = 0; i < 5; ++i) {
    auto name = "f" + std::to_string(i) + ".txt";
    // File `f0.txt` has 1 byte and `f4.txt` has 5. The different sizes tie each presigned request
    // to its own stub, so a mix-up of name and size between parallel uploads would not match. The
    // 403 belongs to `f2.txt`.
    flags.insert(flags.end(), {"--files", file(name, std::string(i + 1, 'x'))});
    stubUpload(name, i + 1, i == 2 ? 403 : 200);
  }
  stubRepository();
  // The build and tag are created before the uploads begin, so a run that fails in an upload still
  // needs these stubs.
  stubRecords();
  auto r = run(start(flags));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "level=error msg=上传镜像构建文件 f2.txt 失败: S3 上传失败: [403] <Error>AccessDenied</Error>\n");
  // Counts the refused PUT as well: one failure must not cancel uploads that are waiting or under
  // way.
  EXPECT_EQ(store.requests().size(), 5u);
  EXPECT_TRUE(platform.requests("POST", kFilesStore).empty());
  EXPECT_TRUE(platform.requests("POST", kPayload).empty());
}

// A file that grew after its size was taken (and promised to the store)
// fails instead of uploading a silently cut object.
TEST_F(ImageBuildStart, FileThatGrewBeforeItsUploadFails) {
  auto grows = file("grows.txt", "abc");
  platform.stub("GET", kConfig).reply(200, ok(R"({"config":{"file_type":{"*":""}}})"));
  stubRepository();
  stubRecords();
  // The answer to the presigned request is the moment between measuring and sending. The handler
  // appends five bytes there, so the size taken earlier is 3 and the body read later is 8, the two
  // numbers in the expected error.
  platform.stub("GET", kPutURL).respond([&](const httplib::Request&, httplib::Response& res) {
    std::ofstream(grows, std::ios::app) << "defgh";
    res.set_content(ok(R"({"url":")" + store.url() + R"(/bucket/grows.txt?X-Sig=s3cr3t","key":"k"})"),
                    "application/json");
  });
  auto r = run(start({"--files", grows}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The address in the message ends before the query, which keeps the signature `X-Sig` out of
  // stderr.
  EXPECT_EQ(r.err, "level=error msg=上传镜像构建文件 grows.txt 失败: S3 上传失败: Put \"" + store.url() +
                       "/bucket/grows.txt\": http: ContentLength=3 with Body length 8\n");
  EXPECT_TRUE(platform.requests("POST", kFilesStore).empty());
}

TEST_F(ImageBuildStart, UploadRulesOfThePlatform) {
  // 1048577 bytes is 1024 * 1024 + 1, one byte over a `file_max_size` of 1, which is counted in
  // megabytes.
  auto big = file("big.bin", std::string(1048577, 'b'));
  platform.stub("GET", kConfig).reply(200, ok(R"({"config":{"file_max_size":1,"file_type":{"*":""}}})"));
  auto tooBig = run(start({"--files", big}));
  EXPECT_EQ(tooBig.err, "level=error msg=镜像构建文件 big.bin 超过平台限制 1 MB\n");

  auto script = file("run.sh", "#!/bin/sh\n");
  // There is an entry for `.txt` but none for `.sh` and no `*`, so the list works as an allow list
  // and the script is refused.
  platform.stub("GET", kConfig).reply(200, ok(R"({"config":{"file_type":{".txt":"text/plain"}}})"));
  auto refused = run(start({"--files", script}));
  EXPECT_EQ(refused.err, "level=error msg=镜像构建文件 run.sh 类型不在平台允许范围内\n");

  // A limit given as text is an error, not a missing limit; otherwise the size check would drop
  // out unnoticed.
  platform.stub("GET", kConfig).reply(200, ok(R"({"config":{"file_max_size":"1"}})"));
  auto shape = run(start({"--files", script}));
  EXPECT_EQ(shape.err,
            "level=error msg=解析镜像构建文件上传配置失败: json: cannot unmarshal string into Go struct "
            "field .file_max_size of type int64\n");
  // No repository lookup and nothing created in any of these.
  EXPECT_TRUE(platform.requests("GET", kRepo).empty());
}

// Diagnostics around a build with two context files uploaded at once: the
// request trace and the terminal's progress line.
class ImageBuildTrace : public ImageBuildStart {
 protected:
  // The base constructor has already written a config with the token `tok`. This replaces it with
  // a token distinctive enough to search for in the trace.
  ImageBuildTrace() { writeConfig("jwt-secret", "t1"); }

  /// Stubs one whole successful run; the presigned addresses and headers
  /// carry secrets, and so do the region token and the build payload.
  void stubRun() {
    // Both tests call this again before every run, so each run finds the full set of answers. The
    // sizes in the loop, 9 and 4, must match the contents that args() writes.
    platform.stub("GET", kConfig).reply(200, ok(R"({"config":{"file_type":{"*":""}}})"));
    stubRepository();
    stubRecords();
    for (const auto& [name, size] : {std::pair{"app.py", 9}, std::pair{"logo.png", 4}}) {
      platform.stub("GET", kPutURL)
          .withQuery({{"business_type", "image_build_files"},
                      {"tenant_id", "t1"},
                      {"file_name", name},
                      {"file_size", std::to_string(size)}})
          .reply(200, ok(R"({"url":")" + store.url() + "/bucket/" + name +
                         R"(?X-Amz-Credential=cred-secret&X-Amz-Signature=sig-secret&X-Amz-Security-Token=sts-secret",)"
                         R"("key":"k/)" + name + R"(","headers":{"x-amz-security-token":["sts-secret"]}})"));
      store.stub("PUT", std::string("/bucket/") + name).reply(200, "", "");
    }
    platform.stub("POST", kFilesStore).reply(200, ok("{}"));
    platform.stub("POST", kPayload)
        .reply(200, ok(R"({"payload":"PAYLOAD-SECRET","build_config":{"url":")" + region.url() +
                       R"(/","token":"region-secret","apis":{"create_build":"/api/v1/imagebuilder/create"}}})"));
    region.stub("POST", kSubmit).reply(200, R"({"build_id":77,"build_uuid":"bu-77"})");
  }

  // Writes both context files afresh and returns the command line for them.
  std::vector<std::string> args() {
    return start({"--files", file("app.py", "print(1)\n"), "--files", file("logo.png", "PNG!")});
  }
};

TEST_F(ImageBuildTrace, EveryExchangeIsShownWithItsSecretsMasked) {
  stubRun();
  // A first run without the trace gives the reference output. Tracing may add to stderr but must
  // leave stdout as it is.
  auto plain = run(args());
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  stubRun();
  env["VANTOREL_DEBUG"] = "api";
  auto traced = run(args());
  ASSERT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.out, plain.out);
  // The names show where each value enters: the config token, the three signed query parameters
  // (the last one also a header), the region token and the build payload. One search over the
  // whole stderr catches a leak in whichever entry it occurs.
  for (const char* secret : {"jwt-secret", "cred-secret", "sig-secret", "sts-secret", "region-secret", "PAYLOAD-SECRET"})
    EXPECT_EQ(traced.err.find(secret), std::string::npos) << secret << " in\n" << traced.err;

  const auto entries = jsonLines(traced.err);
  const auto requests = withMsg(entries, "HTTP 请求");
  const auto answers = withMsg(entries, "HTTP 响应");
  // Nine platform calls, two uploads, one build submission.
  EXPECT_EQ(requests.size(), 12u);
  EXPECT_EQ(answers.size(), 12u);
  // The platform client logs its nine calls a second time under messages of its own, on top of the
  // twelve HTTP entries; uploads and the region submission are not among them.
  EXPECT_EQ(withMsg(entries, "发送岚桉 API 请求").size(), 9u);
  EXPECT_EQ(withMsg(entries, "收到岚桉 API 响应").size(), 9u);
  EXPECT_EQ(withMsg(entries, "发送 region 镜像构建请求").size(), 1u);
  for (const auto& e : entries) EXPECT_TRUE(e["level"] == "debug" || e["level"] == "info") << e;
  for (const auto& a : answers) {
    EXPECT_EQ(a["status_code"], 200) << a;
    EXPECT_TRUE(a["duration_ms"].is_number_integer()) << a;
  }

  // Picks the first entry with this method whose URL starts with `url`. A prefix is needed because
  // logged URLs include the query. For the presigned answers two entries fit, and either will do
  // since both are masked alike. If none fits, the test is marked as failed and an empty object is
  // returned.
  auto find = [](const std::vector<nlohmann::json>& list, const std::string& method, const std::string& url) {
    for (const auto& e : list)
      if (e["method"] == method && e["url"].get<std::string>().starts_with(url)) return e;
    ADD_FAILURE() << "no entry for " << method << " " << url;
    return nlohmann::json::object();
  };
  auto create = find(requests, "POST", platform.url() + kCreate);
  EXPECT_EQ(create["headers"]["Authorization"], "***");
  EXPECT_EQ(create["headers"]["Request-Src"], "1");
  EXPECT_EQ(create["headers"]["Content-Type"], "application/json");
  // The body is logged as nested JSON, not as a quoted string, so it is compared with the parsed
  // request.
  EXPECT_EQ(create["body"], nlohmann::json::parse(platform.requests("POST", kCreate).at(0).body));

  auto config = find(requests, "GET", platform.url() + kConfig);
  // A query without secrets is logged in full.
  EXPECT_EQ(config["url"], platform.url() + kConfig + "?business_type=image_build_files");
  EXPECT_FALSE(config.contains("body"));

  auto presigned = find(answers, "GET", platform.url() + kPutURL);
  const auto presignedURL = presigned["body"]["data"]["url"].get<std::string>();
  // Parameter names stay readable and their values are masked, even though this URL sits inside an
  // answer body and not in the entry's own `url`.
  EXPECT_TRUE(presignedURL.ends_with("?X-Amz-Credential=***&X-Amz-Signature=***&X-Amz-Security-Token=***"))
      << presignedURL;
  // The stubbed header value was a list with one element; the mask replaces the list as a whole.
  EXPECT_EQ(presigned["body"]["data"]["headers"]["x-amz-security-token"], "***");

  auto upload = find(requests, "PUT", store.url() + "/bucket/app.py");
  EXPECT_EQ(upload["url"], store.url() + "/bucket/app.py?X-Amz-Credential=***&X-Amz-Signature=***&X-Amz-Security-Token=***");
  EXPECT_EQ(upload["headers"]["X-Amz-Security-Token"], "***");
  // For an upload the trace gives the number of bytes, here the 9 of `app.py`.
  EXPECT_EQ(upload["body_bytes"], 9);

  auto payload = find(answers, "POST", platform.url() + kPayload);
  EXPECT_EQ(payload["body"]["data"]["payload"], "***");
  EXPECT_EQ(payload["body"]["data"]["build_config"]["token"], "***");

  auto submit = find(requests, "POST", region.url() + kSubmit);
  EXPECT_EQ(submit["headers"]["Authorization"], "***");
  // The form field is listed by name with its value masked, because the payload is itself a
  // secret.
  EXPECT_EQ(submit["form"], (nlohmann::json{{"payload", "***"}}));
  // The region's answer holds nothing secret and must appear complete; masking too much would fail
  // here.
  EXPECT_EQ(find(answers, "POST", region.url() + kSubmit)["body"],
            (nlohmann::json{{"build_id", 77}, {"build_uuid", "bu-77"}}));
}

TEST_F(ImageBuildTrace, ProgressLineOnATerminalOnlyAndErasedAtTheEnd) {
  stubRun();
  auto plain = run(args());
  ASSERT_EQ(plain.status, 0) << plain.err;

  stubRun();
  // Presents stderr as a terminal, which is what switches the progress line on; the run before it
  // had the same stubs and stayed quiet.
  auto terminal = run(args(), {.stderrTerminal = true});
  ASSERT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_EQ(terminal.out, plain.out);
  int draws = 0;
  // The helper takes the progress drawing out of the text and counts the draws. Nothing else may
  // remain, so a stray message or an unfinished erase shows up here.
  EXPECT_EQ(withoutProgressLine(terminal.err, draws), std::optional<std::string>("")) << terminal.err;
  // How often the line is redrawn depends on timing, so only a lower bound can be checked.
  EXPECT_GE(draws, 1);
  // Ending in a carriage return leaves the cursor at the start of the erased line, where the
  // shell's next output belongs.
  EXPECT_EQ(terminal.err.back(), '\r');

  stubRun();
  // The variable must win over the terminal: stderr is still a terminal in this run.
  env["VANTOREL_NO_PROGRESS"] = "1";
  auto off = run(args(), {.stderrTerminal = true});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, plain.out);
  EXPECT_EQ(off.err, "");
}

// Fixture for `image build save`, which works on platform records alone and so needs neither the
// store nor the region server.
class ImageBuildSave : public CliTest {
 protected:
  ImageBuildSave() {
    writeConfig("tok", "t1");
    env["VANTOREL_BASE_URL"] = platform.url();
  }
  // Both arguments are raw JSON. Together they decide whether the command has to apply a
  // configuration itself through the `histories/debug` call.
  void stubDetail(const std::string& connConfig, const std::string& connConfigV2 = "null") {
    platform.stub("GET", "/api/tenant/t1/image-builder/11/show")
        .reply(200, ok(R"({"id":11,"name":"demo-app","alias":"d","conn_config":)" + connConfig +
                       R"(,"conn_config_v2":)" + connConfigV2 + "}"));
  }
  // Tag 22 has the histories 7, 12 and 9, and 30 belongs to tag 23. The expected choice is 12, the
  // highest id of the right tag; it is neither the last in the list nor the highest overall, so
  // taking either of those would fail.
  void stubHistories() {
    platform.stub("POST", "/api/tenant/t1/image-builder/histories/list")
        .reply(200, ok(R"([{"id":7,"image_build_tag_id":22,"status":2},{"id":12,"image_build_tag_id":22,"status":3},)"
                       R"({"id":30,"image_build_tag_id":23},{"id":9,"image_build_tag_id":22,"uuid":"u"}])"));
    platform.stub("POST", "/api/tenant/t1/image-builder/histories/update")
        .reply(200, ok(R"({"id":12,"image_build_tag_id":22,"status":1})"));
  }
  // The two configurations overlap in `console`, and ` ssh ` carries spaces. The printed
  // `connection_types` must be the trimmed union without duplicates, in the order console, ssh.
  void stubPush() {
    platform.stub("POST", "/api/tenant/t1/image-builder/histories/push")
        .reply(200,
               ok(R"({"id":501,"uuid":"img-u","name":"demo-app","tags":["v1"],"alias":"d","type":0,)"
                  R"("access_status":1,"conn_config":{"console":{}},"conn_config_v2":{" ssh ":{},"console":{}}})"));
  }
  // Body of the first debug request. `at(0)` throws if none was made, so a skipped step ends the
  // test with an error and not with an invalid access.
  std::string debugBody() {
    return platform.requests("POST", "/api/tenant/t1/image-builder/histories/debug").at(0).body;
  }
  FakeServer platform;
};

TEST_F(ImageBuildSave, NewestHistoryGetsDefaultConfigAndIsPushed) {
  stubDetail(R"("")", "{}");
  stubHistories();
  platform.stub("POST", "/api/tenant/t1/image-builder/histories/debug")
      .reply(200, ok(R"({"image":{"id":501},"history":{"id":12}})"));
  stubPush();
  auto r = run({"image", "build", "save", "--platform-build-id", "11", "--platform-tag-id", "22"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"platform_build_id\": 11,\n    \"platform_tag_id\": 22,\n"
            "    \"image\": {\n      \"id\": 501,\n      \"uuid\": \"img-u\",\n      \"name\": \"demo-app\",\n"
            "      \"tags\": [\n        \"v1\"\n      ],\n      \"alias\": \"d\",\n      \"type\": 0,\n"
            "      \"access_status\": 1,\n      \"connection_types\": [\n        \"console\",\n"
            "        \"ssh\"\n      ]\n    }\n  },\n  \"success\": true\n}\n");
  // The update has to come before debug and push, and all three carry the chosen history id.
  EXPECT_EQ(paths(platform.requests()), (std::vector<std::string>{"GET /api/tenant/t1/image-builder/11/show",
                                                                  "POST /api/tenant/t1/image-builder/histories/list",
                                                                  "POST /api/tenant/t1/image-builder/histories/update",
                                                                  "POST /api/tenant/t1/image-builder/histories/debug",
                                                                  "POST /api/tenant/t1/image-builder/histories/push"}));
  EXPECT_EQ(platform.requests().at(1).body, R"({"tag_id":22})");
  EXPECT_EQ(platform.requests().at(2).body, R"({"history_id":12,"status":1})");
  // `conn_config` is a string that itself contains JSON, hence the second layer of escaped quotes.
  // This is the default the command supplies when the build has no configuration: one console
  // entry with `/bin/bash` as its value.
  EXPECT_EQ(debugBody(),
            R"({"history_id":12,"conn_config":"{\"console\":{\"param\":[{\"name\":\"终端名称\",\"key\":\"shell_name\",)"
            R"(\"auto_support\":false,\"type\":\"string\",\"placeholder\":\"输入使用终端的命令, 如 /bin/bash\",)"
            R"(\"value\":\"/bin/bash\",\"is_auto\":false}]}}"})");
  EXPECT_EQ(platform.requests().at(4).body, R"({"history_id":12})");
}

TEST_F(ImageBuildSave, DebugStepOnlyWhenNeeded) {
  // The build's own configuration (v1, or v2 when v1 is empty) skips it.
  for (auto [v1, v2] : {std::pair<std::string, std::string>{R"({"ssh":{"param":[]}})", "null"},
                        std::pair<std::string, std::string>{"null", R"({"vnc":{}})"}}) {
    stubDetail(v1, v2);
    stubHistories();
    // The push answer is poor on purpose: null tags, a null configuration and one that is not an
    // object. The save still succeeds, null tags are printed as null, and `connection_types` is
    // left out.
    platform.stub("POST", "/api/tenant/t1/image-builder/histories/push")
        .reply(200, ok(R"({"id":501,"tags":null,"conn_config":null,"conn_config_v2":"x"})"));
    auto r = run({"image", "build", "save", "--platform-build-id", "11", "--platform-tag-id", "22"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\n  \"data\": {\n    \"platform_build_id\": 11,\n    \"platform_tag_id\": 22,\n"
              "    \"image\": {\n      \"id\": 501,\n      \"uuid\": \"\",\n      \"name\": \"\",\n"
              "      \"tags\": null,\n      \"alias\": \"\",\n      \"type\": 0,\n"
              "      \"access_status\": 0\n    }\n  },\n  \"success\": true\n}\n");
    platform.verify();
  }
  // A supplied configuration is applied even then, from a file too.
  auto path = home() / "conn.json";
  std::ofstream(path) << R"({"ssh":{"param":null}})";
  // The build again has an `ssh` configuration of its own, which would skip the debug step if
  // `--conn-config` were not given.
  stubDetail(R"({"ssh":{"param":[]}})");
  stubHistories();
  platform.stub("POST", "/api/tenant/t1/image-builder/histories/debug")
      .reply(200, ok(R"({"image":{"id":501},"history":{"id":12}})"));
  stubPush();
  auto r = run({"image", "build", "save", "--platform-build-id", "11", "--platform-tag-id", "22", "--conn-config",
                "@" + path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The supplied text goes through as it was in the file, with `null` kept and no default merged
  // in.
  EXPECT_EQ(debugBody(), R"({"history_id":12,"conn_config":"{\"ssh\":{\"param\":null}}"})");
}

TEST_F(ImageBuildSave, RefusalsAndFaults) {
  // Extra flags follow the valid ids, so a repeated `--platform-build-id` overrides the 11 and the
  // other flag stays valid.
  auto save = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"image", "build", "save", "--platform-build-id", "11", "--platform-tag-id", "22"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  };
  // Before any request.
  EXPECT_EQ(save({"--conn-config", ""}).err,
            "level=error msg=conn_config 必须是合法的 JSON 字符串，通常可省略；如需显式传入，应使用新版格式，例如 "
            "{\"console\":{\"param\":[]}}\n");
  EXPECT_EQ(save({"--platform-build-id", "0"}).err, "level=error msg=platform_build_id 必须大于 0\n");
  EXPECT_EQ(save({"--platform-tag-id", "-1"}).err, "level=error msg=platform_tag_id 必须大于 0\n");

  // Each case pairs a build detail with a history list and the message it must end in. No history
  // for the tag and no usable one are told apart: a tag 22 entry whose id is 0 leads to the second
  // message, which speaks of a successful history.
  struct Case {
    std::string detail, histories, message;
  } cases[] = {
      {R"({"name":"x"})", "", "解析镜像构建详情响应失败: 缺少 id"},
      {R"({"id":11})", "[]", "未找到 tag_id=22 对应的镜像构建历史"},
      {R"({"id":11})", "null", "未找到 tag_id=22 对应的镜像构建历史"},
      {R"({"id":11})", R"([{"id":30,"image_build_tag_id":23},{"id":0,"image_build_tag_id":22}])",
       "未找到 tag_id=22 对应的成功镜像构建历史"},
      {R"({"id":11})", R"([{"id":12,"image_build_tag_id":22,"run_time":"1s"}])",
       "解析镜像构建历史响应失败: json: cannot unmarshal string into Go struct field .run_time of type int64"},
      {R"({"id":11})", R"({"id":12})",
       "解析镜像构建历史响应失败: json: cannot unmarshal object into Go value of type []service.imageBuildHistory"},
  };
  for (const auto& c : cases) {
    platform.stub("GET", "/api/tenant/t1/image-builder/11/show").reply(200, ok(c.detail));
    // The list is stubbed only for cases that get as far as asking for it; the first one already
    // stops at the detail without an id.
    if (!c.histories.empty())
      platform.stub("POST", "/api/tenant/t1/image-builder/histories/list").reply(200, ok(c.histories));
    auto r = save({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "level=error msg=" + c.message + "\n");
    platform.verify();
  }

  // A failure after the update leaves the history marked and pushes nothing.
  stubDetail("null");
  stubHistories();
  // An image id of 0 counts as absent. With no configuration on the build the debug step is
  // required, so its unusable answer ends the run before the push.
  platform.stub("POST", "/api/tenant/t1/image-builder/histories/debug")
      .reply(200, ok(R"({"image":{"id":0},"history":{"id":12}})"));
  EXPECT_EQ(save({}).err, "level=error msg=解析镜像构建调试响应失败: 缺少 image 或 history\n");
  platform.verify();

  // Any named entry counts as a configuration, here `a`, so debug is skipped and the fault lies in
  // the push answer, which has no image id.
  stubDetail(R"({"a":{}})");
  stubHistories();
  platform.stub("POST", "/api/tenant/t1/image-builder/histories/push").reply(200, ok("{}"));
  EXPECT_EQ(save({}).err, "level=error msg=解析镜像构建保存响应失败: 缺少 image id\n");
}

// The three commands chained the way a user runs them, each fed with the
// previous one's output.
TEST_F(ImageBuildStart, ChainStartWaitSave) {
  stubRepository();
  stubRecords();
  stubPayload();
  region.stub("POST", kSubmit).reply(200, R"({"build_id":77,"build_uuid":"bu-77"})");
  auto started = run(start({}));
  ASSERT_EQ(started.status, 0) << started.err;

  // Takes one value from the printed JSON by text search. The 4 covers two quotes, the colon and
  // the space: for `build_id`, 8 + 4 = 12 characters lead to the value. It ends at the next comma
  // or newline, so it suits plain values without commas. The opening quote in the search keeps
  // `build_id` from matching inside `region_build_id`.
  auto field = [&](const std::string& name) {
    auto at = started.out.find("\"" + name + "\": ");
    // EXPECT rather than ASSERT, because an ASSERT may only be used in a function returning void.
    EXPECT_NE(at, std::string::npos) << name;
    at += name.size() + 4;
    auto end = started.out.find_first_of(",\n", at);
    auto value = started.out.substr(at, end - at);
    if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
  };
  // The path is the printed `status_api` with `:build_id` replaced by 77, so these stubs also
  // check that wait fills in the template that start handed over.
  region.stub("GET", "/api/v1/imagebuilder/77/status").reply(200, R"({"id":77,"status":"success"})");
  region.stub("GET", "/api/v1/imagebuilder/77/info").reply(200, R"({"image":"harbor.example.com/demo-app:v1"})");
  // A poll interval of 0 keeps the test from sleeping; the first status answer is already
  // `success`.
  auto waited = run({"image", "build", "wait", "--region-url", field("region_url"), "--region-token",
                     field("region_token"), "--build-id", field("region_build_id"), "--status-api", field("status_api"),
                     "--info-api", field("info_api"), "--poll-interval-seconds", "0"});
  ASSERT_EQ(waited.status, 0) << waited.err;
  EXPECT_NE(waited.out.find("\"is_success\": true"), std::string::npos) << waited.out;
  // Request 0 at the region is the submission made by start, so index 1 is the first call made by
  // wait, with the token taken from start's output.
  EXPECT_EQ(region.requests().at(1).header("Authorization"), "rtok");

  // The build has a console configuration, so save is expected to go without the debug step, and
  // none is stubbed.
  platform.stub("GET", "/api/tenant/t1/image-builder/11/show")
      .reply(200, ok(R"({"id":11,"conn_config":{"console":{}}})"));
  // The history has no `status` and is still accepted; its id is what save has to mark and push.
  platform.stub("POST", "/api/tenant/t1/image-builder/histories/list")
      .reply(200, ok(R"([{"id":40,"image_build_tag_id":22}])"));
  platform.stub("POST", "/api/tenant/t1/image-builder/histories/update").reply(200, ok(R"({"id":40})"));
  platform.stub("POST", "/api/tenant/t1/image-builder/histories/push")
      .reply(200, ok(R"({"id":900,"name":"demo-app","tags":[],"conn_config":{"console":{}}})"));
  auto saved = run({"image", "build", "save", "--platform-build-id", field("platform_build_id"), "--platform-tag-id",
                    field("platform_tag_id")});
  ASSERT_EQ(saved.status, 0) << saved.err;
  // The ids 11 and 22 travelled from start's output through the flags into this result, while the
  // image id 900 comes from the push answer. An empty tag list stays `[]`, unlike the null shown
  // in the earlier save test.
  EXPECT_EQ(saved.out,
            "{\n  \"data\": {\n    \"platform_build_id\": 11,\n    \"platform_tag_id\": 22,\n"
            "    \"image\": {\n      \"id\": 900,\n      \"uuid\": \"\",\n      \"name\": \"demo-app\",\n"
            "      \"tags\": [],\n      \"alias\": \"\",\n      \"type\": 0,\n      \"access_status\": 0,\n"
            "      \"connection_types\": [\n        \"console\"\n      ]\n    }\n  },\n  \"success\": true\n}\n");
}

}  // namespace
}  // namespace vantorel::testing
