// The learn-material and video element commands, run in process against one
// fake server that plays both the platform and the object store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "command/element_media.hpp"
#include "output/output.hpp"
#include "support/fake_server.hpp"
#include "support/in_process.hpp"
#include "support/stderr_lines.hpp"

namespace vantorel::testing {
namespace {

using ::testing::EndsWith;

// Checks how local files and links become learn-material and video elements, comparing the JSON
// events, the output and the request bodies with exact texts. An upload asks the platform for a
// presigned address, PUTs the bytes to the fake store and uses the returned `get_url` from then
// on. Learn material then goes through a conversion task that yields page images, while a video
// needs a second upload for its cover. The element is created or edited last. Helpers put their
// stubs on the shared `server` before each run, and the file names and sizes in those stubs must
// match the files written.
const std::string kPutURL = "/api/s3/put-url";
// The `t1` in these paths is the tenant that the fixture's constructor writes to the
// configuration. Change them together.
const std::string kCreate = "/api/tenant/t1/asset/upload/createofficeconversiontask";
const std::string kStatus = "/api/tenant/t1/asset/upload/getofficeconversiontask";
const std::string kInit = "/api/tenant/t1/element/init_create";

class ElementMedia : public InProcessTest {
 protected:
  ElementMedia() {
    writeConfig("tok", "t1");
    env["VANTOREL_BASE_URL"] = server.url();
  }

  // Binary mode keeps the size equal to bytes.size(), which presign() has to be told. The
  // temporary stream is destroyed at the end of its statement, so the file is complete on disk
  // before the path is returned.
  std::string file(const std::string& name, const std::string& bytes) {
    auto path = home() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  /// The platform hands out an address on the fake store for this upload,
  /// and the store takes the PUT (closing the connection, which the upload
  /// client would otherwise keep open past the test).
  void presign(const std::string& businessType, const std::string& fileName, std::size_t size,
               const std::string& object, const std::string& headers = R"({"Content-Type":["application/x-test"]})",
               bool stored = true) {
    // file_size has to be the exact byte count of the file. `headers` is spliced in as raw JSON so
    // a test can supply a wrong shape. The upload address and get_url differ, so a test notices
    // when the presigned one is used in place of the lasting one.
    server.stub("GET", kPutURL)
        .withQuery({{"business_type", businessType},
                    {"tenant_id", "t1"},
                    {"file_name", fileName},
                    {"file_size", std::to_string(size)}})
        .reply(200, R"({"status":0,"data":{"url":")" + server.url() + "/store/" + object +
                        R"(?X-Amz-Signature=s","get_url":"https://cdn.h/)" + object + R"(","headers":)" + headers +
                        "}}");
    if (!stored) return;
    server.stub("PUT", "/store/" + object).respond([](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_header("Connection", "close");
    });
  }

  // The task is reported as finished at the first poll, so a run logs one progress event. The
  // create stub matches only this source URL, which shows that the command converts the uploaded
  // file's get_url or the given link. `images` is raw JSON.
  void conversion(const std::string& url, const std::string& images) {
    server.stub("GET", kCreate).withQuery({{"url", url}}).reply(200, R"({"status":0,"data":{"task_id":"T"}})");
    server.stub("GET", kStatus)
        .reply(200, R"({"status":0,"data":{"status":"Finished","percent":100,"images":)" + images + "}}");
  }

  // Returns a marker text when there is no such request, so the comparison fails with a readable
  // difference where indexing with at() would throw.
  std::string body(const std::string& method, const std::string& path, std::size_t i = 0) {
    auto found = server.requests(method, path);
    return i < found.size() ? found[i].body : "<no request>";
  }

  FakeServer server;
};

TEST_F(ElementMedia, LearnMaterialFromLocalPdfUploadsConvertsAndCreates) {
  // The content is 14 bytes long, the size given to presign() and expected in the upload event.
  const std::string pdf = file("讲义.pdf", "%PDF-1.4 bytes");
  presign("upload_course_make_ppt", "讲义.pdf", 14, "u/a.pdf");
  conversion("https://cdn.h/u/a.pdf", R"(["https://i/1.png","https://i/2.png"])");
  server.stub("POST", kInit).reply(200, R"({"status":0,"data":{"element":{"id":9}}})");

  // The stray `extra` argument is accepted and has no effect on the result.
  auto r = runInProcess({"element", "create-or-update-learn-material", "--file", pdf, "--scenario-id", "5", "extra"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"element\": {\n      \"id\": 9\n    }\n  },\n  \"success\": true\n}\n");
  EXPECT_EQ(r.err,
            "{\"event\":\"upload_to_s3\",\"file\":\"讲义.pdf\",\"level\":\"info\",\"msg\":\"uploading to S3\",\"size\":14}\n"
            "{\"event\":\"upload_to_s3_done\",\"get_url\":\"https://cdn.h/u/a.pdf\",\"level\":\"info\",\"msg\":\"uploaded to S3\"}\n"
            "{\"event\":\"create_task\",\"level\":\"info\",\"msg\":\"creating conversion task\",\"url\":\"https://cdn.h/u/a.pdf\"}\n"
            "{\"event\":\"task_created\",\"level\":\"info\",\"msg\":\"conversion task created\",\"task_id\":\"T\"}\n"
            "{\"attempt\":1,\"event\":\"progress\",\"level\":\"info\",\"max_attempts\":100,\"msg\":\"polling progress\","
            "\"percent\":\"100\",\"status\":\"Finished\"}\n"
            "{\"count\":2,\"event\":\"done\",\"level\":\"info\",\"msg\":\"conversion complete\"}\n");

  auto put = server.requests("PUT", "/store/u/a.pdf").at(0);
  EXPECT_EQ(put.body, "%PDF-1.4 bytes");
  // The signature in the query has to survive the upload unchanged. The platform's Authorization
  // header, by contrast, must not be sent to the store, as checked below.
  EXPECT_EQ(put.rawQuery, "X-Amz-Signature=s");
  EXPECT_EQ(put.header("Content-Type"), "application/x-test");
  EXPECT_EQ(put.header("Authorization"), std::nullopt);
  // `content` is itself a JSON text inside a JSON string, so its quotes are escaped once and those
  // in the image tags twice. For a pdf, file_url holds the document's own address. Without --name,
  // an uploaded file's element is called `资料` and not after the file.
  EXPECT_EQ(body("POST", kInit),
            R"({"content":"{\"file_list\":[],\"file_url\":[\"https://cdn.h/u/a.pdf\"],\"material_content\":\")"
            R"(\\u003cimg material name='资料' src=\\\"https://i/1.png\\\" /\\u003e\\u003cimg material name='资料' )"
            R"(src=\\\"https://i/2.png\\\" /\\u003e\",\"type\":\"pdf\"}","name":"资料","scenario_id":5,)"
            R"("type":"learn_material"})");
}

// The real program with stderr on a terminal: the upload draws its progress
// line between the progress events, and erases it, so the events stay
// exactly the lines a script reads from a pipe.
TEST_F(ElementMedia, UploadProgressLineOnlyOnATerminalAroundUnchangedEvents) {
  // 300 * 1024 bytes is what makes the progress line show a total of `300.0 KiB`.
  const std::string pdf = file("a.pdf", std::string(300 * 1024, 'p'));
  // Called before each of the three runs, so each finds a full set of answers.
  auto stubRun = [&] {
    presign("upload_course_make_ppt", "a.pdf", 300 * 1024, "u/a.pdf");
    conversion("https://cdn.h/u/a.pdf", R"(["https://i/1.png"])");
    server.stub("POST", kInit).reply(200, R"({"status":0,"data":{"element":{"id":9}}})");
  };
  const std::vector<std::string> args{"element", "create-or-update-learn-material", "--file", pdf, "--scenario-id", "5"};

  stubRun();
  auto piped = run(args);
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Shows that the piped run logged its events at all. Otherwise the comparisons with piped.err
  // below could succeed on two empty texts.
  ASSERT_NE(piped.err.find("\"event\":\"upload_to_s3\""), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);

  stubRun();
  auto terminal = run(args, {.stderrTerminal = true});
  ASSERT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_EQ(terminal.out, piped.out);
  int draws = 0;
  // Removing the progress drawing has to leave exactly the piped text. `draws` counts what was
  // removed, so a run that drew nothing cannot pass unnoticed.
  EXPECT_EQ(withoutProgressLine(terminal.err, draws), piped.err) << terminal.err;
  EXPECT_GE(draws, 1);
  const auto drawn = terminal.err.find("\r上传 ");
  ASSERT_NE(drawn, std::string::npos);
  // The closing quote in the search text keeps `upload_to_s3` from matching `upload_to_s3_done`.
  // Together with the next line this places the first draw between the two events.
  EXPECT_GT(drawn, terminal.err.find("\"event\":\"upload_to_s3\""));
  EXPECT_LT(drawn, terminal.err.find("\"event\":\"upload_to_s3_done\""));
  EXPECT_NE(terminal.err.find(" / 300.0 KiB"), std::string::npos);

  stubRun();
  // The variable wins over the terminal: stderr is still one here, yet the output must equal the
  // piped run.
  env["VANTOREL_NO_PROGRESS"] = "1";
  auto off = run(args, {.stderrTerminal = true});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.err, piped.err);
}

TEST_F(ElementMedia, LearnMaterialNamesAndCutsAt40Bytes) {
  struct Case {
    std::vector<std::string> flags;
    std::string path;     ///< the element call
    std::string name;     ///< the name member as sent; empty: none
    std::string tagName;  ///< the name inside the image tag
  };
  const std::string fifty(50, 'n');
  const std::string ke = "课";  // three bytes
  // 14 characters of three bytes make 42 bytes. A cut at 40 keeps 13 whole characters, 39 bytes,
  // and one stray byte of the last, which JSON encoding turns into U+FFFD.
  std::string fourteen;
  for (int i = 0; i < 14; ++i) fourteen += ke;
  std::string thirteen;
  for (int i = 0; i < 13; ++i) thirteen += ke;
  // Without a name, a new element takes the last segment of the URL, extension included. An edit
  // without a name sends no name member and leaves the tag's name empty. The replacement character
  // needs one more backslash in tagName, because the tag sits inside the nested JSON text.
  const std::vector<Case> cases = {
      {{}, kInit, "slides.final.pptx", "slides.final.pptx"},
      {{"-n", fifty}, kInit, std::string(40, 'n'), std::string(40, 'n')},
      {{"--name", fourteen, "--element-id", "7"}, "/api/tenant/t1/element/learn_material/7/edit",
       thirteen + "\\ufffd", thirteen + "\\\\ufffd"},
      {{"--element-id", "7"}, "/api/tenant/t1/element/learn_material/7/edit", "", ""},
  };
  const std::string url = "https://h/d/slides.final.pptx";
  for (const auto& c : cases) {
    conversion(url, R"(["https://i/1.png"])");
    server.stub("POST", c.path).reply(200, R"({"status":0,"data":{}})");
    std::vector<std::string> args{"element", "create-or-update-learn-material", "--url", url, "--scenario-id", "5"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runInProcess(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // For a pptx, file_url lists the converted page images, where a pdf keeps the address of the
    // document. The type follows the extension of the URL.
    const std::string content =
        R"("content":"{\"file_list\":[],\"file_url\":[\"https://i/1.png\"],\"material_content\":\"\\u003cimg )"
        R"(material name=')" + c.tagName + R"(' src=\\\"https://i/1.png\\\" /\\u003e\",\"type\":\"pptx\"}")";
    // Two rows share each path and recorded requests accumulate, so the last one belongs to the
    // current row.
    const std::string sent = server.requests("POST", c.path).back().body;
    // Creating sends both name and type. An edit leaves out the type, and the name too unless one
    // was given.
    if (c.path == kInit) {
      EXPECT_EQ(sent, "{" + content + R"(,"name":")" + c.name + R"(","scenario_id":5,"type":"learn_material"})");
    } else if (c.name.empty()) {
      EXPECT_EQ(sent, "{" + content + R"(,"scenario_id":5})");
    } else {
      EXPECT_EQ(sent, "{" + content + R"(,"name":")" + c.name + R"(","scenario_id":5})");
    }
  }
}

TEST_F(ElementMedia, LearnMaterialRefusesBadSourcesBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  const std::string missing = (home() / "nope.pptx").string();
  // In the second row `x.pptx` does not exist either, so the conflict between the two flags has to
  // be reported before the file is looked for.
  const std::vector<Case> cases = {
      {{}, "需要提供 --url 或 --file 之一"},
      {{"--url", "https://h/a.pptx", "--file", "x.pptx"}, "--url 和 --file 不能同时使用"},
      {{"--file", missing}, "文件不存在: " + missing},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"element", "create-or-update-learn-material", "--scenario-id", "5"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = runInProcess(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, output::errorLine(c.error));
  }
  // Checked after all rows, so none of them may have contacted the platform or the store.
  EXPECT_TRUE(server.requests().empty());
}

class VideoElement : public ElementMedia {
 protected:
  // The sizes, 70000 and 3 bytes, are repeated in uploads() and uploadEvents and have to change
  // together.
  VideoElement() {
    videoPath = file("intro.final.mp4", std::string(70000, 'v'));
    coverPath = file("c.png", "PNG");
  }
  // Covers the uploads of one run, so tests that run the command twice call it twice.
  void uploads() {
    presign("upload_course_make_video", "intro.final.mp4", 70000, "v.mp4");
    presign("upload_course_make_cover", "c.png", 3, "c.png");
  }
  // Additional flags go at the end, so a repeated flag overrides the earlier one.
  // LateFailuresComeAfterTheVideoUpload relies on this to replace --cover.
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    std::vector<std::string> all{"element", "create-or-update-video", "--video", videoPath, "--cover", coverPath,
                                 "--scenario-id", "5"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  std::string videoPath, coverPath;
  const std::string uploadEvents =
      "{\"event\":\"upload_video\",\"file\":\"intro.final.mp4\",\"level\":\"info\",\"msg\":\"uploading video\",\"size\":70000}\n"
      "{\"event\":\"upload_video_done\",\"get_url\":\"https://cdn.h/v.mp4\",\"level\":\"info\",\"msg\":\"video uploaded\"}\n"
      "{\"event\":\"upload_cover\",\"file\":\"c.png\",\"level\":\"info\",\"msg\":\"uploading cover\",\"size\":3}\n"
      "{\"event\":\"upload_cover_done\",\"get_url\":\"https://cdn.h/c.png\",\"level\":\"info\",\"msg\":\"cover uploaded\"}\n";
  // The same text is sent when filling a new element and when editing an existing one. urlName
  // keeps the full file name, while the default element name drops the extension.
  const std::string content =
      R"("content":"{\"description\":\"\",\"video\":{\"cover\":\"https://cdn.h/c.png\",\"url\":\"https://cdn.h/v.mp4\",)"
      R"(\"urlName\":\"intro.final.mp4\"}}")";
  // The 31 is the id that the tests' init_create answers return.
  const std::string editPath = "/api/tenant/t1/element/video/31/edit";
};

// Creation takes three calls: init_create with only name, scenario and type, then an edit that
// writes the content, then another for the main points. The id from the first answer selects the
// path of the other two.
TEST_F(VideoElement, CreateUploadsBothWritesContentThenMainPoints) {
  uploads();
  server.stub("POST", kInit).reply(200, R"({"status":0,"data":{"element":{"id":31,"name":"intro.final"}}})");
  server.stub("POST", editPath).times(2).reply(200, R"({"status":0,"data":null})");
  // The points are decoded and encoded again, not copied: keys are sorted at each level, 1.0
  // becomes 1, 1e21 becomes 1e+21 and `<` is escaped. The null entry is kept.
  auto r = runInProcess(args({"--main-points", R"([{"t":"x<y","a":1.0,"n":{"z":[2,1e21]}}, null])"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // Prints the answer of init_create. The later edits answer with null data and do not show up
  // here.
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"element\": {\n      \"id\": 31,\n      \"name\": \"intro.final\"\n    }\n  },\n"
            "  \"success\": true\n}\n");
  EXPECT_EQ(r.err, uploadEvents +
                       "{\"event\":\"save_element\",\"level\":\"info\",\"mode\":\"create\",\"msg\":\"creating element\"}\n"
                       "{\"element_id\":31,\"event\":\"write_content\",\"level\":\"info\",\"msg\":\"writing content via edit\"}\n"
                       "{\"element_id\":31,\"event\":\"done\",\"level\":\"info\",\"msg\":\"element created\"}\n");
  EXPECT_EQ(server.requests("PUT", "/store/v.mp4").at(0).body, std::string(70000, 'v'));
  EXPECT_EQ(server.requests("PUT", "/store/c.png").at(0).body, "PNG");
  // Only the last extension is removed from the default name, so `intro.final.mp4` gives
  // `intro.final`.
  EXPECT_EQ(body("POST", kInit), R"({"name":"intro.final","scenario_id":5,"type":"video"})");
  EXPECT_EQ(body("POST", editPath, 0), "{" + content + R"(,"scenario_id":5})");
  EXPECT_EQ(body("POST", editPath, 1),
            R"({"main_points":"[{\"a\":1,\"n\":{\"z\":[2,1e+21]},\"t\":\"x\\u003cy\"},null]","scenario_id":5})");
}

TEST_F(VideoElement, CreateKeepsGoingWhenContentCannotBeWrittenOrNoIdComesBack) {
  uploads();
  server.stub("POST", kInit).reply(200, R"({"status":0,"data":{"element":{"id":31}}})");
  // Once the element exists, a failed content edit is only a warning and the command still exits
  // with 0. The body's status is 0, so the `[500]` in the warning comes from the HTTP status.
  server.stub("POST", editPath).reply(500, R"({"status":0,"message":"boom"})");
  auto failedEdit = runInProcess(args({"-n", "自定义"}));
  EXPECT_EQ(failedEdit.status, 0) << failedEdit.err;
  EXPECT_THAT(failedEdit.err,
              EndsWith("{\"error\":\"[500] boom\",\"level\":\"warning\",\"msg\":\"写入 content 失败，元素已创建但内容为空\"}\n"
                       "{\"element_id\":31,\"event\":\"done\",\"level\":\"info\",\"msg\":\"element created\"}\n"));
  EXPECT_EQ(failedEdit.out, "{\n  \"data\": {\n    \"element\": {\n      \"id\": 31\n    }\n  },\n  \"success\": true\n}\n");
  EXPECT_EQ(body("POST", kInit), R"({"name":"自定义","scenario_id":5,"type":"video"})");

  uploads();
  server.stub("POST", kInit).reply(200, R"({"status":0,"data":{"element":{}}})");
  auto noID = runInProcess(args({"--main-points", "[]"}));
  EXPECT_EQ(noID.status, 0) << noID.err;
  // Without an id there is nothing to edit: the done event follows the save event directly, with
  // element_id 0, and even the given main points are not sent.
  EXPECT_THAT(noID.err, EndsWith("{\"event\":\"save_element\",\"level\":\"info\",\"mode\":\"create\",\"msg\":\"creating element\"}\n"
                                 "{\"element_id\":0,\"event\":\"done\",\"level\":\"info\",\"msg\":\"element created\"}\n"));
}

TEST_F(VideoElement, UpdateEditsContentAndWarnsWhenMainPointsFail) {
  const std::string edit7 = "/api/tenant/t1/element/video/7/edit";
  uploads();
  // The two stubs for the same path answer in the order they were added: the content edit succeeds
  // and the main points edit is rejected.
  server.stub("POST", edit7).reply(200, R"({"status":0,"data":{"ok":true}})");
  server.stub("POST", edit7).reply(200, R"({"status":-2,"message":"bad points"})");
  const std::string points = file("points.json", R"([{"k":"v"}])");
  // The leading `@` makes the command read the main points from the named file.
  auto r = runInProcess(args({"--element-id", "7", "--main-points", "@" + points}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"ok\": true\n  },\n  \"success\": true\n}\n");
  // The HTTP status is 200 here, so the code in the warning is the -2 from the body. The element
  // has already been updated, so the command still prints the first edit's answer and exits with
  // 0.
  EXPECT_THAT(r.err, EndsWith("{\"element_id\":7,\"event\":\"save_element\",\"level\":\"info\",\"mode\":\"update\",\"msg\":\"updating element\"}\n"
                              "{\"body\":\"{\\\"status\\\":-2,\\\"message\\\":\\\"bad points\\\"}\",\"level\":\"error\",\"message\":\"bad points\",\"msg\":\"岚桉 API 请求失败\",\"status_code\":200}\n"
                              "{\"error\":\"[-2] bad points\",\"level\":\"warning\",\"msg\":\"写入 main_points 失败\"}\n"
                              "{\"element_id\":7,\"event\":\"done\",\"level\":\"info\",\"msg\":\"element updated\"}\n"));
  EXPECT_EQ(body("POST", edit7, 0), "{" + content + R"(,"scenario_id":5})");
  EXPECT_EQ(body("POST", edit7, 1), R"({"main_points":"[{\"k\":\"v\"}]","scenario_id":5})");

  uploads();
  // When updating, a failed content edit is fatal, unlike when creating. The main points are then
  // not attempted and nothing is printed to stdout.
  server.stub("POST", edit7).reply(404, R"({"status":0,"message":"no element"})");
  auto failed = runInProcess(args({"--element-id", "7", "--main-points", "[]"}));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, EndsWith(output::errorLine("[404] no element")));
}

TEST_F(VideoElement, LateFailuresComeAfterTheVideoUpload) {
  struct Case {
    std::vector<std::string> flags;
    bool coverUploaded;
    std::string error;
  };
  // Main points are parsed only after both uploads, and the cover is looked for only after the
  // video is uploaded. The rows cover an object in place of the array, an array holding a number,
  // and a missing cover file.
  const std::vector<Case> cases = {
      {{"--main-points", R"({"k":"v"})"}, true,
       "解析 main-points 失败: json: cannot unmarshal object into Go value of type []map[string]interface {}"},
      {{"--main-points", "[1]"}, true,
       "解析 main-points 失败: json: cannot unmarshal number into Go value of type map[string]interface {}"},
      {{"--cover", "/nonexistent/c.png"}, false, "封面文件不存在: /nonexistent/c.png"},
  };
  for (const auto& c : cases) {
    presign("upload_course_make_video", "intro.final.mp4", 70000, "v.mp4");
    // The row with the missing cover stops before asking for the second upload address, so that
    // request is not stubbed for it.
    if (c.coverUploaded) presign("upload_course_make_cover", "c.png", 3, "c.png");
    auto r = runInProcess(args(c.flags));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, EndsWith(output::errorLine(c.error)));
  }
}

TEST_F(VideoElement, PresignedHeadersMustBeArraysOfStrings) {
  // The upload is never attempted: the fake store takes no PUT.
  presign("upload_course_make_video", "intro.final.mp4", 70000, "v.mp4", R"({"Content-Type":"video/mp4"})", false);
  auto r = runInProcess(args());
  EXPECT_EQ(r.status, 1);
  // The upload_video event is logged before the address is decoded, so it appears even though
  // nothing was uploaded. No done event may follow.
  EXPECT_EQ(r.err, "{\"event\":\"upload_video\",\"file\":\"intro.final.mp4\",\"level\":\"info\",\"msg\":\"uploading video\",\"size\":70000}\n" +
                       output::errorLine("解析视频上传 URL 响应失败: json: cannot unmarshal string into Go struct field "
                                         ".headers of type []string"));
}

TEST(ElementMediaPieces, PresignedDecodingAndMainPoints) {
  auto ok = command::decodePresignedUpload(R"({"url":"u","get_url":"g","headers":{"a":["1",null],"b":null},"key":1})");
  ASSERT_TRUE(ok) << ok.error().text;
  // A null inside a header's list becomes an empty string, and a null list becomes an empty one.
  // The unknown `key` member is ignored.
  EXPECT_EQ(ok->headers, (api::S3Headers{{"a", {"1", ""}}, {"b", {}}}));
  EXPECT_FALSE(command::decodePresignedUpload(R"({"headers":{"a":[1]}})"));
  EXPECT_FALSE(command::decodePresignedUpload(R"({"headers":[]})"));
  // A null is passed through as `null`, neither rejected nor turned into an empty list.
  EXPECT_EQ(command::reencodeMainPoints("null").value(), "null");
  // Numbers pass through a double, so 12345678901234567890, which is above 2^53, comes back as
  // 12345678901234567000. Keys are sorted inside nested objects as well.
  EXPECT_EQ(command::reencodeMainPoints(R"([{"b":12345678901234567890,"a":{"y":1,"x":2}}])").value(),
            R"([{"a":{"x":2,"y":1},"b":12345678901234567000}])");
}

}  // namespace
}  // namespace vantorel::testing
