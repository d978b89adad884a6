/*
 * Pins four functions that turn loosely formed text, URLs and the JSON answers of a file
 * conversion, into plain values. The tests compare input with exact output and need no network or
 * files. File names, file types and statuses fall back to a default on bad input, whereas the task
 * id comes back as a result that can carry an error text.
 */
#include "command/convert.hpp"

#include <gtest/gtest.h>

namespace vantorel::command {
namespace {

// Slashes in the query or fragment do not count: the first row ends in "#x/y" and still yields the
// .pptx name. Trailing slashes are dropped before the last element is taken, and a URL that does
// not parse gives "file.pptx". In "x/y:z/a.pdf" the colon follows a slash, so it starts no scheme,
// while "y:z/a.pdf" has scheme "y" and no path.
TEST(ExtractFileName, TakesTheDecodedLastPathElement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://cdn.example.com/docs/%E8%AF%BE%E4%BB%B6.pptx?sig=a/b.pdf#x/y", "课件.pptx"},
      {"https://h/a/b/", "b"},
      {"https://h/a/b//", "b"},
      {"https://h/a/report.final.pdf", "report.final.pdf"},
      {"https://h", "file.pptx"},
      {"https://h/", "file.pptx"},
      {"https://h///", "file.pptx"},
      {"https://h/a/.", "file.pptx"},
      {"https://h/a/..", ".."},
      {"https://h/a+b%20c.pdf", "a+b c.pdf"},
      {"https://h/%zz.pdf", "file.pptx"},         // malformed escape
      {"https://h:port/a.pdf", "file.pptx"},      // bad port
      {"https://h/a\n.pdf", "file.pptx"},         // control character
      {"://h/a.pdf", "file.pptx"},                // missing scheme
      {"a:b/c.pdf", "file.pptx"},                 // opaque URL: no path
      {"x/y:z/a.pdf", "a.pdf"},
      {"y:z/a.pdf", "file.pptx"},
      {"/just/a/path.pptx", "path.pptx"},
      {"", "file.pptx"},
      {"https://user:p%40ss@h/doc.pdf", "doc.pdf"},
      {"https://h{x}/doc.pdf", "file.pptx"},      // invalid host character
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(extractFileName(url), name) << url;
}

TEST(DetectFileType, LooksAtTheEndOfTheWholeText) {
  EXPECT_EQ(detectFileType("https://h/a.PDF"), "pdf");
  EXPECT_EQ(detectFileType(".pdf"), "pdf");
  EXPECT_EQ(detectFileType("pdf"), "pptx");
  // The text ends in "?x=1", so the .pdf before the query is not seen and the default "pptx"
  // applies.
  EXPECT_EQ(detectFileType("https://h/a.pdf?x=1"), "pptx");
  EXPECT_EQ(detectFileType("https://h/a.pptx"), "pptx");
}

// Halves round to the even neighbour: 12.5 gives "12", 13.5 gives "14". A percent sent as a string
// keeps its spelling, and an object in fail_detail keeps its key order and "1.0". One number among
// the images empties the whole status, even a valid "Finished".
TEST(ParseConversionStatus, ReadsPercentImagesAndDetail) {
  struct Case {
    std::string raw;
    ConversionStatus want;
  };
  const std::vector<Case> cases = {
      {R"({"status":"Running","percent":12.5})", {"Running", "12", {}, ""}},
      {R"({"status":"Running","percent":13.5})", {"Running", "14", {}, ""}},
      {R"({"percent":42.0})", {"", "42", {}, ""}},
      {R"({"percent":"42.50"})", {"", "42.50", {}, ""}},
      {R"({"percent":true})", {"", "", {}, ""}},
      {R"({"percent":null,"images":["a","b"]})", {"", "", {"a", "b"}, ""}},
      {R"({"status":"Failed","fail_detail":{"b":1.0,"a":"x"}})", {"Failed", "", {}, R"({"b":1.0,"a":"x"})"}},
      {R"({"status":"Failed","fail_detail":"page 3 \u003cbad\u003e"})", {"Failed", "", {}, "page 3 <bad>"}},
      {R"({"status":"Failed","fail_detail":null})", {"Failed", "", {}, "null"}},
      {R"({"status":"Failed","FAIL_DETAIL":7})", {"Failed", "", {}, "7"}},
      // Undecodable answers read as all empty.
      {R"({"status":"Finished","percent":100,"images":["a",1]})", {}},
      {R"({"status":1})", {}},
      {R"([1])", {}},
      {"", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    auto got = parseConversionStatus(c.raw);
    EXPECT_EQ(got.status, c.want.status) << c.raw;
    EXPECT_EQ(got.percent, c.want.percent) << c.raw;
    EXPECT_EQ(got.images, c.want.images) << c.raw;
    EXPECT_EQ(got.detail, c.want.detail) << c.raw;
  }
}

TEST(ExtractTaskID, NeedsANonEmptyStringTaskID) {
  EXPECT_EQ(extractTaskID(R"({"task_id":"t-1","x":2})").value(), "t-1");
  EXPECT_EQ(extractTaskID(R"({"task_id":""})").error().text, "转换任务响应中未返回 task_id");
  // JSON null decodes without error to an answer with no id, so it reports the missing id; empty
  // text fails in the parser instead.
  EXPECT_EQ(extractTaskID("null").error().text, "转换任务响应中未返回 task_id");
  EXPECT_EQ(extractTaskID(R"({"task_id":5})").error().text,
            "解析转换任务响应失败: json: cannot unmarshal number 5 into Go struct field .task_id of type string");
  EXPECT_EQ(extractTaskID("").error().text, "解析转换任务响应失败: unexpected end of JSON input");
}

}  // namespace
}  // namespace vantorel::command
