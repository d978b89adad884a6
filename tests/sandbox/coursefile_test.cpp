// A course as a file against the real sandbox: apply a document, plan
// nothing, export the same document, change it, apply the change, copy it to
// another sandbox, and converge after a failed or interrupted apply.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "coursefile/yaml.hpp"
#include "sandbox_fixture.hpp"

namespace vantorel::testing {
namespace {

using nlohmann::json;

// A valid PDF of `pages` pages (the conversion renders each to a PNG).
std::string pdfOf(int pages) {
  // Object numbers follow from the position in this vector: 1 is the catalog, 2 the page tree, and
  // page i takes 3 + 2i with its content stream at 4 + 2i. For two pages, the pages are 3 and 5
  // and the streams 4 and 6.
  std::vector<std::string> objects;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) {
    // The rectangle grows by 10 with each page, 20 wide on the first and 30 on the second, so no
    // two pages are the same.
    const std::string content = "0 0 1 rg 10 10 " + std::to_string(20 + 10 * i) + " 50 re f";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents " +
                      std::to_string(4 + 2 * i) + " 0 R >>");
    // The length covers the drawing commands alone, not the line breaks that separate them from
    // stream and endstream.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, because the cross-reference table needs the byte where
    // "N 0 obj" starts, counted from the start of the file.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // One entry more than there are objects: the table begins with the free entry for object 0.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    char line[32];
    // A cross-reference entry is exactly 20 bytes: 10 digits, a space, 5 digits, a space, the
    // letter, then a space and a newline. The 32-byte buffer leaves room for the terminator.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Covers training, test_paper, learn_material and creative elements. Quoted numbers such as order:
// "1" must stay quoted, as the schema wants a string there. The first test searches the exported
// text for some of these names and for the quoted score, so changing them here means changing the
// edits there.
constexpr const char* kDocument = R"(# a course as authors write it
course:
  name: 容器入门
  description: 从零开始
  period: 4
  introduce: |
    # 介绍
    动手学容器。
  resources:
    - identifier: container
      name: web
      image_name: ubuntu
      image_tag: "22.04"
      connections: [ssh]
      flavor_info: {cpu: 0.5, memory: 1024}
  chapters:
    - name: 基础
      scenarios:
        - name: 安装
          description: 装好环境
          duration: 30
          elements:
            - type: training
              name: 动手实验
              content:
                name_config: {task_list_name: 任务, knowledge_name: 知识点}
                knowledge:
                  - {name: 镜像, describe: 什么是镜像, order: "1"}
              resources: [web]
              tasks:
                - name: 拉取镜像
                  layer: 1
                  description: 拉取 ubuntu
                  conditions:
                    - name: 镜像存在
                      type: 0
                      layer: 1
                      score: 5
                      script: {cmd: docker image inspect ubuntu}
                    - name: 镜像是什么
                      type: 1
                      layer: 1
                      score: 2.5
                      content: {question: 镜像是什么？}
                - name: 运行容器
                  layer: 1
            - type: test_paper
              name: 小测
              content:
                - name: 容器是进程吗？
                  type: 0
                  score: "5"
                  options: [是, 否]
                  answer: [0]
            - type: learn_material
              name: 讲义
              file: slides.pdf
        - name: 运行
          elements:
            - type: creative
              name: 报告
              content: {template: 写下你的体会}
    - name: 进阶
      scenarios:
        - name: 网络
)";

// Compares documents as data. Both exported and yaml strip the ids, so what an author wrote can be
// held against what the sandbox returns, while plan and operations reduce a planned change to
// short strings.
class SandboxCourseFile : public SandboxCliTest {
 protected:
  // Writes into the test's home directory, where a document finds the files it names by relative
  // path, and closes the file before returning.
  std::string write(const std::string& name, const std::string& text) {
    const auto path = (home() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The document as data, ids left out.
  static json withoutIDs(json value) {
    if (value.is_object()) {
      // Removes the member at every depth. The value is the function's own copy, so the caller's
      // document keeps its ids.
      value.erase("id");
      for (auto& [key, member] : value.items()) member = withoutIDs(member);
    } else if (value.is_array()) {
      for (auto& item : value) item = withoutIDs(item);
    }
    return value;
  }
  static json yaml(const std::string& text) {
    auto value = coursefile::parseYaml(text);
    EXPECT_TRUE(value) << value.error().text;
    // Text that does not parse is recorded as a failure and gives null, so the value is not read
    // from a failed result.
    return value ? withoutIDs(*value) : json();
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  json exported(int64_t course) { return withoutIDs(ok({"export", std::to_string(course)})); }
  json plan(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"plan", "-f", file};
    args.insert(args.end(), extra.begin(), extra.end());
    return ok(args);
  }
  // Gives each operation as "op kind path", for example "reorder scenario chapters[0]", or with
  // the id when it has no path, as when a chapter is deleted. A set ignores order and merges
  // duplicates, so order has to be checked separately.
  static std::set<std::string> operations(const json& plan) {
    std::set<std::string> out;
    for (const auto& op : plan["operations"]) {
      out.insert(op["op"].get<std::string>() + " " + op["kind"].get<std::string>() + " " +
                 (op.contains("path") ? op["path"].get<std::string>() : std::to_string(op["id"].get<int64_t>())));
    }
    return out;
  }
};

// One long story in which each phase starts from the state the last one left: the exported text is
// edited in memory and written back, slides.pdf is replaced beside it, and the course ends up
// copied into a second sandbox.
TEST_F(SandboxCourseFile, ApplyPlanExportChangeAndCopy) {
  write("slides.pdf", pdfOf(2));
  const std::string file = write("course.yaml", kDocument);

  auto applied = ok({"apply", "-f", file});
  const int64_t course = applied["course_id"];
  ASSERT_GT(course, 0);
  EXPECT_GE(applied["operations"].size(), 15u);
  // Parents before children, the upload and conversion before the element.
  std::vector<std::string> order;
  // Reduces each operation to its verb and kind, since this check is about sequence and not about
  // paths.
  for (const auto& op : applied["operations"]) order.push_back(op["op"].get<std::string>() + " " + op["kind"].get<std::string>());
  EXPECT_EQ(order.front(), "create course");
  const auto upload = std::find(order.begin(), order.end(), "upload file");
  ASSERT_NE(upload, order.end());
  // The document names one local file, so the first upload is slides.pdf; its conversion and the
  // element that uses it have to follow directly.
  EXPECT_EQ(*(upload + 1), "convert file");
  EXPECT_EQ(*(upload + 2), "create element");

  // Applied: nothing left to do, from a file or from standard input.
  auto again = plan(file);
  // Compares with an empty array, so a missing or null list would fail as well.
  EXPECT_EQ(again["operations"], json::array()) << again.dump(2);
  EXPECT_EQ(again["unmentioned"], json::array());
  EXPECT_EQ(again["course"]["id"], course);
  // A document from standard input has no directory of its own, so the working directory is set to
  // the one that holds slides.pdf.
  auto piped = run({"plan", "-f", "-"}, {.stdinText = kDocument, .cwd = home()});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(json::parse(piped.out)["data"]["operations"], json::array());

  // Export writes the document back (ids aside), also as a YAML file that
  // plans nothing.
  const json document = exported(course);
  EXPECT_EQ(document, yaml(kDocument));
  const auto& lab = document["course"]["chapters"][0]["scenarios"][0]["elements"];
  // The learn material comes back with the author's file name, not with the stored address and the
  // page images made from it.
  EXPECT_EQ(lab[2], json::parse(R"({"type":"learn_material","name":"讲义","file":"slides.pdf"})"));
  // Placed beside slides.pdf, as the plan for this file has to find the document's local file
  // again.
  const std::string yamlFile = (home() / "exported.yaml").string();
  ok({"export", std::to_string(course), "-o", yamlFile});
  std::string text = readFile(yamlFile);
  EXPECT_TRUE(text.starts_with("# yaml-language-server: $schema=")) << text;
  EXPECT_EQ(plan(yamlFile)["operations"], json::array());
  // Read without stripping: the ids are needed to name the deleted chapter in the expected plan.
  const json withIDs = ok({"export", std::to_string(course)});
  EXPECT_EQ(withIDs["course"]["id"], course);
  // The same document as JSON reads the same.
  const std::string jsonFile = write("exported.json", withIDs.dump());
  EXPECT_EQ(plan(jsonFile)["operations"], json::array());

  // In the exported file: change a name, reorder scenarios, drop a chapter,
  // change content and the file.
  auto replace = [&](const std::string& from, const std::string& to) {
    // Changes the first match only. When the text is missing, the assertion records a failure and
    // leaves this lambda, not the whole test.
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  auto blockOf = [&](const std::string& nameLine, const std::string& itemIndent) {
    const auto at = text.find(nameLine);
    EXPECT_NE(at, std::string::npos) << nameLine;
    // Searches backwards from the name for the start of its list item. This relies on the export
    // writing the id as the first member of an item with no nested item before the name; the
    // indent alone would also match deeper items.
    return text.rfind(itemIndent + "- id: ", at);
  };
  replace("name: 拉取镜像", "name: 拉取 ubuntu 镜像");
  // Matches the test paper's quoted score. The condition's score of 5 is a number without quotes
  // and is not touched.
  replace("score: \"5\"", "score: \"10\"");
  // Erases to the end of the text, which works because this chapter is the last one. It also
  // leaves 运行 as the final block, so a scenario can be appended below.
  text.erase(blockOf("      name: 进阶\n", "    "));  // the last chapter
  const auto install = blockOf("          name: 安装\n", "        ");
  const auto running = blockOf("          name: 运行\n", "        ");
  // Everything from the start of 安装 to the start of 运行, nested elements and tasks included. Both
  // positions were taken after the chapter was erased and hold until the next edit.
  const std::string installBlock = text.substr(install, running - install);
  text.erase(install, running - install);
  text += installBlock;  // after 运行, the last scenario of the last chapter now
  write("exported.yaml", text);
  // Three pages in place of two under the same name, so it is the content that tells the plan
  // about the change.
  write("slides.pdf", pdfOf(3));

  auto diff = plan(yamlFile, {"--prune"});
  // Paths give the new positions: 安装 moved from index 0 to 1, so its changes are listed under
  // scenarios[1]. The dropped chapter has no place in the file any more and is named by its id.
  std::set<std::string> expected = {
      "update task chapters[0].scenarios[1].elements[0].tasks[0]",
      "update element chapters[0].scenarios[1].elements[1]",
      "upload file chapters[0].scenarios[1].elements[2].file",
      "convert file chapters[0].scenarios[1].elements[2].file",
      "update element chapters[0].scenarios[1].elements[2]",
      "reorder scenario chapters[0]",
      "delete chapter " + std::to_string(withIDs["course"]["chapters"][1]["id"].get<int64_t>()),
  };
  EXPECT_EQ(operations(diff), expected) << diff.dump(2);
  for (const auto& op : diff["operations"]) {
    if (op["kind"] == "task") {
      // The task's id is still in the file, so a new name is an update with a single changed
      // member and not a delete and a create.
      EXPECT_EQ(op["changes"], json::parse(R"({"name":{"old":"拉取镜像","new":"拉取 ubuntu 镜像"}})"));
    }
    if (op["op"] == "reorder") EXPECT_EQ(op["order"]["new"], json::array({"运行", "安装"}));
  }
  // Without --prune the chapter is only reported.
  auto kept = plan(yamlFile);
  EXPECT_EQ(kept["unmentioned"].size(), 1u);
  EXPECT_EQ(kept["unmentioned"][0]["name"], "进阶");

  ok({"apply", "-f", yamlFile, "--prune"});
  EXPECT_EQ(plan(yamlFile, {"--prune"})["operations"], json::array());
  const json after = exported(course);
  // The edited text and a fresh export must agree, which covers the renamed task, the new order
  // and the dropped chapter together.
  EXPECT_EQ(after, yaml(text));
  // An unchanged file is not uploaded again, even when written anew.
  write("slides.pdf", pdfOf(3));
  EXPECT_EQ(plan(yamlFile)["operations"], json::array());

  // A copy into another sandbox (another tenant) from the exported file.
  const std::string copyFile = (home() / "copy.yaml").string();
  // Exported before the address is switched, since the course lives in the first sandbox.
  ok({"export", std::to_string(course), "-o", copyFile});
  SandboxProcess other;
  ASSERT_TRUE(other.start());
  // From here on the CLI commands go to the second sandbox; the first one is no longer asked.
  env["VANTOREL_BASE_URL"] = other.url();
  // The ids in the file belong to the first sandbox, so --as-new makes a new course instead of
  // looking for them.
  auto copied = ok({"apply", "-f", copyFile, "--as-new"});
  const int64_t copy = copied["course_id"];
  EXPECT_EQ(exported(copy), after);
  // Even after the copy was made, --as-new plans for a course that does not exist yet.
  EXPECT_EQ(plan(copyFile, {"--as-new"})["course"]["exists"], false);
}

TEST_F(SandboxCourseFile, InvalidDocumentsAreRefusedBeforeAnyRequest) {
  // Holds two mistakes, a numeric order and a repeated chapter name. The error names the first
  // alone, as the schema is checked before the rules between records.
  const std::string file = write("bad.yaml", R"(
course:
  name: C
  chapters:
    - name: A
      scenarios:
        - name: s
          elements:
            - type: training
              name: t
              content: {knowledge: [{name: k, order: 1}]}
    - name: A
)");
  // Empties the sandbox's request log, so that the empty log read after the refused command shows
  // that apply sent nothing.
  sandbox.request("DELETE", "/_sandbox/requests");
  const std::string error = refused({"apply", "-f", file});
  EXPECT_EQ(error,
            "level=error msg=invalid course document: chapters[0].scenarios[0].elements[0].content.knowledge[0].order: "
            "expected a string\n")
      << error;
  EXPECT_EQ(sandbox.request("GET", "/_sandbox/requests").json(), json::array());
  // Rules between records come after the schema's.
  write("bad.yaml", "course: {name: C, chapters: [{name: A}, {name: A}]}\n");
  // This document fits the schema, so the check for repeated names is reached; its message gives
  // both positions.
  EXPECT_NE(refused({"plan", "-f", file}).find("chapters[1]: the name \"A\" is also chapters[0]"), std::string::npos);
  EXPECT_NE(refused({"plan", "-f", (home() / "missing.yaml").string()}).find("missing.yaml"), std::string::npos);
}

TEST_F(SandboxCourseFile, AFailedApplyConvergesWhenRunAgain) {
  // Eight operations in all: the course, two chapters, a scenario, an element, two tasks and a
  // condition. They run depth first, so the condition is the sixth, ahead of the second task and
  // the second chapter.
  const std::string file = write("course.yaml", R"(
course:
  name: 收敛
  chapters:
    - name: 一
      scenarios:
        - name: 甲
          elements:
            - type: training
              name: 实验
              tasks:
                - name: 任务一
                  conditions:
                    - {name: 检测, type: 0, score: 1, script: {cmd: "true"}}
                - name: 任务二
    - name: 二
)");
  // The platform made the second chapter but its answer never arrived: the
  // next run finds it by name instead of making another.
  auto fault = sandbox.request("POST", "/_sandbox/faults",
                               R"({"method":"POST","path":"/api/v2/tenant/*/element/training/*/task/*/condition/create","status":500,"message":"存储繁忙"})");
  // The second apply posts to the same path and has to succeed, so the test counts on the fault
  // being used up by then.
  ASSERT_EQ(fault.status, 200) << fault.body;
  const std::string error = refused({"apply", "-f", file});
  EXPECT_NE(error.find("apply stopped at operation 6 of 8 (create condition "
                       "chapters[0].scenarios[0].elements[0].tasks[0].conditions[0]), 5 done (course "),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("存储繁忙"), std::string::npos) << error;

  const int64_t course = ok({"course", "list", "--name", "收敛"})["list"][0]["id"];
  // Stands in for the chapter whose answer was lost: it now exists in the sandbox although apply
  // never got that far.
  ok({"chapter", "create", "-n", "二", "--course-id", std::to_string(course)});
  auto rest = ok({"apply", "-f", file});
  EXPECT_EQ(rest["course_id"], course);
  // Of the eight operations five were done in the first run and the chapter was made by hand,
  // which leaves two. The file has no ids, so the records already there are found by name.
  EXPECT_EQ(operations(rest), (std::set<std::string>{"create condition chapters[0].scenarios[0].elements[0].tasks[0].conditions[0]",
                                                     "create task chapters[0].scenarios[0].elements[0].tasks[1]"}));
  EXPECT_EQ(plan(file)["operations"], json::array());
  const json document = exported(course);
  EXPECT_EQ(document["course"]["chapters"].size(), 2u);
  EXPECT_EQ(document["course"]["chapters"][0]["scenarios"][0]["elements"][0]["tasks"].size(), 2u);
  // The second run continued the first course; it did not start another with the same name.
  EXPECT_EQ(ok({"course", "list", "--name", "收敛"})["list"].size(), 1u);
}

TEST_F(SandboxCourseFile, VideoFromLocalFilesIsUploadedOnlyWhenChanged) {
  // Filler bytes are enough, as a video is stored without being converted.
  write("intro.mp4", std::string(4096, 'v'));
  write("cover.png", "\x89PNG cover");
  const std::string file = write("video.yaml", R"(
course:
  name: 视频课
  chapters:
    - name: 一
      scenarios:
        - name: 甲
          elements:
            - type: video
              name: 开场
              file: intro.mp4
              cover: cover.png
              main_points: [{title: 要点, time: 12}]
)");
  auto applied = ok({"apply", "-f", file});
  std::vector<std::string> order;
  for (const auto& op : applied["operations"]) order.push_back(op["op"].get<std::string>() + " " + op["kind"].get<std::string>());
  // Two uploads, video and cover, and no conversion, unlike the learn material. Both come before
  // the element that refers to them.
  EXPECT_EQ(order, (std::vector<std::string>{"create course", "create chapter", "create scenario", "upload file",
                                             "upload file", "create element"}));
  const int64_t course = applied["course_id"];
  // Read with ids, because the element's id is needed to fetch its stored content.
  const json element = ok({"export", std::to_string(course)})["course"]["chapters"][0]["scenarios"][0]["elements"][0];
  auto stored = ok({"element", "get", std::to_string(element["id"].get<int64_t>())});
  const json content = json::parse(stored["content"].get<std::string>());
  EXPECT_EQ(content["video"]["urlName"], "intro.mp4");
  // Video and cover must end up under different addresses, so neither upload replaces the other.
  EXPECT_NE(content["video"]["cover"], content["video"]["url"]);
  EXPECT_EQ(plan(file)["operations"], json::array());
  // The export names the local files again, so it equals the document as written and not the
  // stored addresses.
  EXPECT_EQ(exported(course), yaml(readFile(file)));

  // A new cover sends both files again (the content names both).
  write("cover.png", "\x89PNG another cover");
  auto diff = plan(file);
  EXPECT_EQ(operations(diff), (std::set<std::string>{"upload file chapters[0].scenarios[0].elements[0].file",
                                                     "upload file chapters[0].scenarios[0].elements[0].cover",
                                                     "update element chapters[0].scenarios[0].elements[0]"}));
  ok({"apply", "-f", file});
  // Applying the change settles the state: the new cover is now the known one and nothing is left
  // to upload.
  EXPECT_EQ(plan(file)["operations"], json::array());
}

TEST_F(SandboxCourseFile, SchemaAndHelpLiveBesideTheTree) {
  // The schema is printed without naming a course.
  auto schema = ok({"export", "--schema"});
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  auto help = run({"apply", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--prune"), std::string::npos) << help.out;
  // Both spellings of the help request must print the same text.
  EXPECT_EQ(run({"help", "plan"}).out, run({"plan", "--help"}).out);
  // The general help leaves this command out, although its own help and the command itself work.
  EXPECT_EQ(run({"--help"}).out.find("export"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::testing
