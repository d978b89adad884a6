// Document conversion through the real CLI: PDFs the test writes are
// uploaded, rendered page by page into PNG objects, and end up in a
// learn-material element; PPTX, foreign URLs and forced failures end the
// task "Failed" with their reason; markdown bundles come back parsed.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "minimal_pdf.hpp"
#include "sandbox_fixture.hpp"

namespace vantorel::testing {
namespace {

// Builds the archive with libzip in a temporary file and returns its bytes. The process id keeps
// parallel test processes apart, and ZIP_TRUNCATE discards a leftover file, so calls within one
// process can reuse the name one after another.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  const auto path = std::filesystem::temp_directory_path() / ("vantorel-zip-" + std::to_string(::getpid()) + ".zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [name, text] : entries) {
    // The final 0 leaves ownership of the text with the caller. libzip reads it when the archive
    // is closed, so entries must live until then.
    zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  // The archive is written here; reading the file any earlier would miss its content.
  zip_close(archive);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

// Adds the moves between test and sandbox: the CLI hands out addresses, and the bytes themselves
// travel by direct HTTP requests.
class SandboxConversion : public SandboxCliTest {
 protected:
  // Stores bytes through a presigned upload; returns the object's address.
  std::string upload(const std::string& name, const std::string& bytes) {
    auto grant = ok({"s3", "get-put-url", "--business-type", "upload_course_make_ppt", "--file-name", name,
                     "--file-size", std::to_string(bytes.size())});
    const std::string url = grant["url"];
    // The request helper is given a path, so the sandbox's base address is cut off the front of
    // the URL. This needs a URL that starts with that address.
    auto put = sandbox.request("PUT", url.substr(sandbox.url().size()), bytes,
                               {{"Content-Type", grant["headers"]["Content-Type"][0].get<std::string>()}});
    EXPECT_EQ(put.status, 200) << put.body;
    return grant["get_url"];
  }
  std::string download(const std::string& address) {
    // This command answers with a bare JSON string, not with an object that holds the URL.
    auto url = ok({"s3", "get-url", "--get-url", address, "--business-type", "x"});
    return sandbox.request("GET", url.get<std::string>().substr(sandbox.url().size())).body;
  }
  // Reads a task until it is final, within a bounded number of short polls.
  nlohmann::json untilFinal(const std::vector<std::string>& args) {
    nlohmann::json data;
    // At most 500 pauses of 10 ms, about five seconds plus the time of the commands. When they run
    // out, the last answer is returned as it is, and the caller's check of the status fails.
    for (int i = 0; i < 500; ++i) {
      data = ok(args);
      if (data["status"] == "Finished" || data["status"] == "Failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return data;
  }
  std::string writeFile(const std::string& name, const std::string& bytes) {
    const auto path = (home() / name).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path goes to the CLI.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

// PNG width and height from the IHDR chunk.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  // PNG stores numbers with the high byte first. Each char passes through uint8_t before widening,
  // since a negative char would otherwise fill the upper bits with ones.
  auto be = [&](std::size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // The height ends at byte 23, so 24 bytes are the least that can be read. Anything else gives 0
  // by 0, which fails the caller's comparison without reading past the end.
  if (png.size() < 24 || !png.starts_with("\x89PNG")) return {0, 0};
  // The signature takes 8 bytes and the chunk's length and name 4 each, which puts the width at 16
  // and the height at 20.
  return {be(16), be(20)};
}

TEST_F(SandboxConversion, LearnMaterialFromALocalPdfShowsEveryPage) {
  const std::string course = id(ok({"course", "create", "-n", "C", "--period", "1"}));
  const std::string chapter = id(ok({"chapter", "create", "-n", "ch", "--course-id", course}));
  const std::string scenario = id(ok({"scenario", "create", "-n", "sc", "--chapter-id", chapter}));
  const std::string pdf = writeFile("slides.pdf", minimalPdf(3));

  // Uses run in place of ok because the progress events on standard error are checked as well as
  // the result on standard output.
  auto r = run({"element", "create-or-update-learn-material", "--file", pdf, "--scenario-id", scenario});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(R"("event":"done")"), std::string::npos) << r.err;
  const std::string element = id(nlohmann::json::parse(r.out)["data"]["element"]);
  auto detail = ok({"element", "get", element});
  EXPECT_EQ(detail["name"], "资料");
  // The element keeps its content as a string of JSON, so it has to be parsed a second time.
  auto content = nlohmann::json::parse(detail["content"].get<std::string>());
  EXPECT_EQ(content["type"], "pdf");
  const std::string document = content["file_url"][0];
  // The generator gives the same bytes for the same page count, so the stored document can be
  // compared with a fresh one.
  EXPECT_EQ(download(document), minimalPdf(3));

  // Three page images in page order, each a real 200x100 rendering.
  const std::string markup = content["material_content"];
  std::vector<std::string> images;
  // Collects the image addresses in the order they appear. The marker is 5 characters long, so an
  // address begins at at + 5 and runs to the next quote.
  for (std::size_t at = markup.find("src=\""); at != std::string::npos; at = markup.find("src=\"", at + 1)) {
    const std::size_t start = at + 5;
    images.push_back(markup.substr(start, markup.find('"', start) - start));
  }
  ASSERT_EQ(images.size(), 3u) << markup;
  for (int page = 1; page <= 3; ++page) {
    // File names count pages from 1 while the vector counts from 0.
    EXPECT_TRUE(images[page - 1].ends_with("/page-" + std::to_string(page) + ".png")) << images[page - 1];
    const std::string png = download(images[page - 1]);
    EXPECT_EQ(pngSize(png), std::make_pair(200u, 100u)) << page;
  }
}

TEST_F(SandboxConversion, AssetCommandsRunTheTaskToTheEnd) {
  const std::string address = upload("两页.pdf", minimalPdf(2));
  auto created = ok({"asset", "create-office-conversion-task", "--url", address});
  const std::string task = created["task_id"];
  // The create command returns before the task is final, so its state is polled here; convert-file
  // further down returns the images in a single command.
  auto done = untilFinal({"asset", "get-office-conversion-task", "--task-id", task});
  EXPECT_EQ(done["status"], "Finished");
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["images"].size(), 2u);

  auto converted = ok({"asset", "convert-file", address});
  // The name with non-ASCII characters must come through upload and conversion unchanged.
  EXPECT_EQ(converted["file_name"], "两页.pdf");
  EXPECT_EQ(converted["file_type"], "pdf");
  ASSERT_EQ(converted["images"].size(), 2u);
  EXPECT_EQ(pngSize(download(converted["images"][1])).first, 200u);

  EXPECT_EQ(refused({"asset", "get-office-conversion-task", "--task-id", "999999"}),
            "level=error msg=[404] 转换任务 999999 不存在\n");
}

TEST_F(SandboxConversion, FailedTasksSayWhy) {
  // The bytes open with the ZIP signature, as a PPTX file does, and the rest is padding. That is
  // enough to be reported as a PPTX.
  const std::string pptx = upload("deck.pptx", std::string("PK\x03\x04", 4) + std::string(100, '\0'));
  // Named .pdf but holding plain text, so the extension alone must not pass it as a PDF.
  const std::string text = upload("notes.pdf", "just text, not a document");
  struct Case {
    std::string url, message;
  };
  // Creating the task succeeds in all four cases; the reason shows up later in the task. The last
  // address lies inside the sandbox's storage but names an object that was never uploaded.
  for (const auto& c : {
           Case{pptx, "沙箱不能渲染 PPTX 文档（没有 Office 渲染引擎），请把文档导出为 PDF 后再转换"},
           Case{text, "文档既不是 PDF 也不是 PPTX，无法转换"},
           Case{"https://cdn.example.invalid/a.pdf", "地址不在沙箱对象存储中，无法读取: https://cdn.example.invalid/a.pdf"},
           Case{sandbox.url() + "/objects/upload_course_make_ppt/0000/gone.pdf",
                "文档不在对象存储中: upload_course_make_ppt/0000/gone.pdf"},
       }) {
    const std::string task = ok({"asset", "create-office-conversion-task", "--url", c.url})["task_id"];
    auto failed = untilFinal({"asset", "get-office-conversion-task", "--task-id", task});
    EXPECT_EQ(failed["status"], "Failed") << c.url;
    EXPECT_EQ(failed["fail_detail"], c.message);
  }

  // A page too large to render fails before any memory goes into it.
  const auto start = std::chrono::steady_clock::now();
  // At 72 dpi a point is a pixel, so the page would be 14400 x 14400 = 207,360,000 pixels, beyond
  // both the 16,777,216 per page and the 8192 per side.
  const std::string poster = upload("poster.pdf", minimalPdf(1, "0 0 14400 14400"));
  const std::string task = ok({"asset", "create-office-conversion-task", "--url", poster})["task_id"];
  auto failed = untilFinal({"asset", "get-office-conversion-task", "--task-id", task});
  EXPECT_EQ(failed["status"], "Failed");
  EXPECT_EQ(failed["fail_detail"],
            "PDF 第 1 页尺寸 14400×14400 pt，按 72 dpi 渲染为 14400×14400 像素，超过每页 16777216 像素（单边 8192 像素）的上限");
  // The clock started before the upload, so the three seconds cover upload, task creation and
  // polling together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A failure set through the administration API reaches the CLI's error line.
  auto policy = sandbox.request("POST", "/_sandbox/jobs", R"({"kind":"conversion","outcome":"failure","reason":"渲染服务繁忙"})");
  ASSERT_EQ(policy.status, 200) << policy.body;
  const std::string address = upload("a.pdf", minimalPdf(1));
  // Here the failed task makes the command itself fail. Reading a failed task, as above, succeeds
  // and reports the status as data.
  EXPECT_EQ(refused({"asset", "convert-file", address}), "level=error msg=转换失败: 渲染服务繁忙\n");
}

TEST_F(SandboxConversion, MarkdownBundlesAreParsed) {
  // Three entries of which two are markdown, with the extensions .md and .markdown; the image must
  // not be counted.
  const std::string bundle = upload("docs.zip", zipOf({{"guide/intro.md", "# 入门\n\nHello *world*.\n"},
                                                       {"guide/logo.png", "not markdown"},
                                                       {"guide/usage.markdown", "Plain <script>x</script> text\n"}}));
  auto created = ok({"asset", "create-markdown-conversion-task", "--url", bundle});
  const std::string job = created["job_id"];
  auto content = untilFinal({"asset", "get-markdown-conversion-content", "--job-id", job});
  ASSERT_EQ(content["status"], "Finished") << content;
  EXPECT_EQ(content["total"], 2);
  EXPECT_EQ(content["files"][0]["path"], "guide/intro.md");
  // The title comes from the heading. The second file has none and falls back to its file name
  // without the directory.
  EXPECT_EQ(content["files"][0]["title"], "入门");
  EXPECT_EQ(content["files"][0]["html"], "<h1>入门</h1>\n<p>Hello <em>world</em>.</p>\n");
  EXPECT_EQ(content["files"][1]["title"], "usage.markdown");
  // Raw HTML in a bundle is not passed through.
  EXPECT_EQ(content["files"][1]["html"].get<std::string>().find("<script>"), std::string::npos);

  // A readable archive without any markdown ends as a failure, not as a finished task with an
  // empty list.
  const std::string empty = upload("empty.zip", zipOf({{"a.txt", "x"}}));
  const std::string job2 = ok({"asset", "create-markdown-conversion-task", "--url", empty})["job_id"];
  auto failed = untilFinal({"asset", "get-markdown-conversion-content", "--job-id", job2});
  EXPECT_EQ(failed["status"], "Failed");
  EXPECT_EQ(failed["fail_detail"], "压缩包中没有 Markdown 文件");
}

}  // namespace
}  // namespace vantorel::testing
