/*
 * Checks how a list of "source:target" strings becomes a set of typed, size-checked and uploaded
 * build files. An entry is split and its target normalised, the source is then looked up on disk,
 * a type is derived from the name, limits from the platform config are applied, and an upload
 * callback fills in each address. Each stage is tested on its own, so a failure points at one
 * step. Error texts are compared verbatim, so a change of wording breaks these tests as surely as
 * a change of behaviour.
 */
#include "service/image_build_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace vantorel::service {
namespace {

namespace fs = std::filesystem;

struct TargetCase {
  std::string target;
  std::string want;  ///< normalised target, or the error text
  bool ok;
};

// Normalising trims blanks, turns backslashes into slashes and resolves "." and "..". For
// "a/b/../../c" the two ".." cancel b and then a, leaving "c". A path that climbs above its start,
// or that reduces to nothing like "x/..", is refused as traversal. Messages quote the target as it
// was given, backslashes included, not the normalised form.
TEST(ImageBuildFileTarget, NormalisesOrRefuses) {
  const std::vector<TargetCase> cases = {
      {"app/main.py", "app/main.py", true},
      {"  dir\\file ", "dir/file", true},
      {"x/../y", "y", true},
      {"./y", "y", true},
      {"a//b/./c", "a/b/c", true},
      {"a/b/../../c", "c", true},
      {"", "镜像构建文件 target 不能为空", false},
      {" \t", "镜像构建文件 target 不能为空", false},
      {"dir/", "镜像构建文件 target 必须是文件路径，不能以 / 结尾: dir/", false},
      {"dir\\", "镜像构建文件 target 必须是文件路径，不能以 / 结尾: dir\\", false},
      {"/etc/passwd", "镜像构建文件 target 必须是相对路径: /etc/passwd", false},
      {"\\etc\\passwd", "镜像构建文件 target 必须是相对路径: \\etc\\passwd", false},
      {"x/..", "镜像构建文件 target 不允许路径穿越: x/..", false},
      {"../y", "镜像构建文件 target 不允许路径穿越: ../y", false},
      {"..", "镜像构建文件 target 不允许路径穿越: ..", false},
      {".", "镜像构建文件 target 不允许路径穿越: .", false},
      {"a/../../b", "镜像构建文件 target 不允许路径穿越: a/../../b", false},
      {"a\\..\\..\\b", "镜像构建文件 target 不允许路径穿越: a\\..\\..\\b", false},
  };
  for (const auto& c : cases) {
    auto got = normalizeImageBuildFileTarget(c.target);
    if (c.ok) {
      // ASSERT leaves the test on failure, so the dereference below is not reached when the result
      // holds an error.
      ASSERT_TRUE(got) << c.target << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.target;
    } else {
      ASSERT_FALSE(got) << c.target << " -> " << *got;
      EXPECT_EQ(got.error().text, c.want);
    }
  }
}

TEST(ImageBuildFileInput, SplitsAtLastColon) {
  struct Case {
    std::string entry, source, target, error;
  };
  // The last colon divides source from target, so "a:b:c.txt" gives "a:b" and "c.txt". A bare
  // drive path therefore splits after "C" and fails because "\data\x.txt" is not relative; it
  // needs an explicit target. Without a colon the target is the last path component, with
  // backslash counting as a separator. The leading "@" is dropped, while backslashes in the source
  // are kept.
  const std::vector<Case> cases = {
      {"src/app.py:app/main.py", "src/app.py", "app/main.py", ""},
      {"@notes.txt", "notes.txt", "notes.txt", ""},
      {" @ dir/sub/notes.txt ", "dir/sub/notes.txt", "notes.txt", ""},
      {"dir\\sub\\notes.txt", "dir\\sub\\notes.txt", "notes.txt", ""},
      {"a:b:c.txt", "a:b", "c.txt", ""},
      {"C:\\data\\x.txt:x.txt", "C:\\data\\x.txt", "x.txt", ""},
      {"C:\\data\\x.txt", "", "", "镜像构建文件 target 必须是相对路径: \\data\\x.txt"},
      {"file.txt:", "", "", "镜像构建文件 target 不能为空"},
      {":x.txt", "", "", "镜像构建文件 source 不能为空"},
      {"@:x.txt", "", "", "镜像构建文件 source 不能为空"},
      {"   ", "", "", "镜像构建文件不能为空"},
      {"a.txt:../../etc/x", "", "", "镜像构建文件 target 不允许路径穿越: ../../etc/x"},
  };
  for (const auto& c : cases) {
    auto got = parseImageBuildFileInput(c.entry);
    // An empty error text marks a row that must succeed; failing rows leave source and target
    // blank because they are not compared.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.entry << ": " << got.error().text;
      EXPECT_EQ(got->source, c.source) << c.entry;
      EXPECT_EQ(got->target, c.target) << c.entry;
    } else {
      ASSERT_FALSE(got) << c.entry;
      EXPECT_EQ(got.error().text, c.error) << c.entry;
    }
  }
}

// Gives each test its own scratch directory holding real files, since parsing a list reads
// existence, kind and size from disk.
class ImageBuildFilesOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests that run in parallel processes from sharing, or
    // deleting, each other's directory.
    dir_ = fs::temp_directory_path() / ("ibf-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates a file of exactly size bytes, with any parent directories, and returns its full path
  // for use as an entry's source.
  std::string write(const std::string& name, std::size_t size) {
    auto path = dir_ / name;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // size on disk is final before the path is returned.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path.string();
  }
  fs::path dir_;
};

TEST_F(ImageBuildFilesOnDisk, RecordsInEntryOrder) {
  auto a = write("a.PNG", 3);
  auto b = write("src/app.py", 5);
  auto got = parseImageBuildFiles({a, b + ":app/main.py"});
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "a.PNG");
  // An entry with no explicit target leaves path empty and takes its name from the source; with a
  // target, the name is the target's last component.
  EXPECT_EQ((*got)[0].path, "");
  EXPECT_EQ((*got)[0].size, 3);
  EXPECT_EQ((*got)[0].type, "image/png");
  EXPECT_EQ((*got)[0].sourcePath, a);
  EXPECT_EQ((*got)[1].name, "main.py");
  EXPECT_EQ((*got)[1].path, "app/main.py");
  EXPECT_EQ((*got)[1].size, 5);
  // The serialised form leaves out the local source path, and its key order is fixed by this
  // comparison. The type is spliced in from the record so that the test does not depend on what
  // ".py" maps to.
  EXPECT_EQ(toJson((*got)[1]).dump(),
            R"({"name":"main.py","size":5,"type":")" + (*got)[1].type + R"(","path":"app/main.py"})");
}

TEST_F(ImageBuildFilesOnDisk, RefusesBadEntriesBeforeLookingFurther) {
  auto a = write("a.txt", 1);
  // The duplicate is reported before the second (missing) source is looked at.
  auto dup = parseImageBuildFiles({a + ":x/a.txt", (dir_ / "missing").string() + ":x//a.txt"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "镜像构建文件目标路径重复: x/a.txt");

  auto missing = (dir_ / "missing.txt").string();
  auto gone = parseImageBuildFiles({missing});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text,
            "读取镜像构建文件 " + missing + " 失败: stat " + missing + ": no such file or directory");

  auto directory = parseImageBuildFiles({dir_.string() + ":d"});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "镜像构建文件必须是普通文件: " + dir_.string());

  // The count is checked before any entry, so 101 missing files still
  // report the count.
  std::vector<std::string> many(101, missing);
  auto tooMany = parseImageBuildFiles(many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text, "镜像构建文件数量不能超过 100 个");

  // Exactly 100 entries pass. They all share one source, which shows that only targets have to be
  // unique.
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(a + ":f" + std::to_string(i));
  auto ok = parseImageBuildFiles(hundred);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->size(), 100u);
}

TEST(ImageBuildFileType, InfersFromExtension) {
  EXPECT_EQ(inferMIMEType("a.png"), "image/png");
  EXPECT_EQ(inferMIMEType("A.JPG"), "image/jpeg");
  EXPECT_EQ(inferMIMEType("x.json"), "application/json");
  EXPECT_EQ(inferMIMEType("x.zip"), "application/zip");
  EXPECT_EQ(inferMIMEType("x.pdf"), "application/pdf");
  EXPECT_EQ(inferMIMEType("notes.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(inferMIMEType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(inferMIMEType("Makefile"), "application/octet-stream");
  EXPECT_EQ(inferMIMEType("x.no-such-ext"), "application/octet-stream");
  // A dot in a directory name does not start an extension; only the last path component counts.
  EXPECT_EQ(inferMIMEType("dir.d/file"), "application/octet-stream");
}

TEST(ImageBuildFileType, SystemTableOverridesAndGetsCharset) {
  // The table starts with two entries so the test can tell overriding from keeping: ".png" is
  // replaced by the loaded text, while ".txt", which the text does not mention, stays.
  std::map<std::string, std::string> table = {{".txt", "text/plain; charset=utf-8"}, {".png", "image/png"}};
  loadMimeTypes(
      "# comment line\n"
      "text/x-custom\tFOO bar # trailing comment\n"
      "image/x-png png\r\n"
      "lonely\n",
      table);
  // Extensions are stored lower-cased with a leading dot, and a text type that has no charset
  // gains the utf-8 one.
  EXPECT_EQ(table[".foo"], "text/x-custom; charset=utf-8");
  EXPECT_EQ(table[".bar"], "text/x-custom; charset=utf-8");
  EXPECT_EQ(table[".png"], "image/x-png");
  // count is used because operator[] would insert the very key whose absence is being checked.
  EXPECT_EQ(table.count(".comment"), 0u);
  EXPECT_EQ(table.count(".trailing"), 0u);
  EXPECT_EQ(table[".txt"], "text/plain; charset=utf-8");
}

TEST(ImageBuildFileType, ResolvesAgainstTheAllowedMap) {
  auto file = [](std::string name) {
    ImageBuildFile f;
    f.name = std::move(name);
    return f;
  };
  using Map = std::map<std::string, std::string>;
  struct Case {
    Map types;
    std::string name;
    std::string want;  ///< type, or "!" + error
  };
  // An empty map allows everything. Otherwise a key may be "*", an extension with or without its
  // dot, or a full MIME type, compared after trimming and case folding. A blank value means
  // allowed with the inferred type, so "png" mapped to " " still gives "image/png", while a
  // non-blank value replaces it.
  const std::vector<Case> cases = {
      {{}, "a.png", "image/png"},
      {{{"*", " "}}, "a.png", "image/png"},
      {{{"*", ""}}, "Makefile", "application/octet-stream"},
      {{{"*", "x/forced"}}, "a.png", "x/forced"},
      {{{" .PNG ", "image/x-mine"}}, "a.png", "image/x-mine"},
      {{{"png", " "}}, "a.png", "image/png"},
      {{{"image/png", ""}}, "a.PNG", "image/png"},
      {{{"text/plain; charset=utf-8", "text/plain"}}, "n.txt", "text/plain"},
      {{{".txt", "text/plain"}}, "a.png", "!镜像构建文件 a.png 类型不在平台允许范围内"},
      {{{".txt", "text/plain"}}, "Makefile", "!镜像构建文件 Makefile 类型不在平台允许范围内"},
      {{{"application/octet-stream", ""}}, "Makefile", "application/octet-stream"},
      {{{"", "x/empty-key"}}, "Makefile", "x/empty-key"},
      // Keys and extensions compare case-folded beyond ASCII.
      {{{".Ä", "x/umlaut"}}, "a.ä", "x/umlaut"},
      {{{".ä", "x/umlaut"}}, "a.Ä", "x/umlaut"},
      {{{".ΣΊΓΜΑ", "x/greek"}}, "a.σίγμα", "x/greek"},
  };
  for (const auto& c : cases) {
    auto got = resolveImageBuildFileType(c.types, file(c.name));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ImageBuildFileConfig, SizeLimitIsInclusiveAndFirstFailureWins) {
  std::vector<ImageBuildFile> files(3);
  files[0].name = "ok.bin";
  files[0].size = 1048576;
  files[1].name = "big.bin";
  // The limit is 1 MB = 1048576 bytes, so the first file sits exactly on it and passes, and this
  // one exceeds it by a single byte.
  files[1].size = 1048577;
  files[2].name = "x.exe";
  ImageBuildFilesUploadConfig config;
  config.fileMaxSizeMB = 1;
  config.fileType = {{"*", ""}};
  auto refused = validateImageBuildFilesAgainstConfig(files, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "镜像构建文件 big.bin 超过平台限制 1 MB");

  // Zero and negative limits mean no limit. The last value, 2^62 MB, would be 2^82 bytes and
  // overflow 64 bits if simply multiplied out, yet a file of 2^61 bytes must still pass.
  for (int64_t unlimited : {int64_t{0}, int64_t{-3}, int64_t{1} << 62}) {
    config.fileMaxSizeMB = unlimited;
    files[1].size = int64_t{1} << 61;
    EXPECT_TRUE(validateImageBuildFilesAgainstConfig(files, config)) << unlimited;
    // Validation also writes the resolved type back into each record, which is why it takes the
    // files by modifiable reference.
    EXPECT_EQ(files[0].type, "application/octet-stream");
  }
}

TEST(ImageBuildFileConfig, DecodesStrictlyOnTypes) {
  // A null type value decodes to an empty string, and a key the decoder does not know, here
  // "is_public", is ignored.
  auto ok = decodeImageBuildFilesConfig(
      R"({"config":{"file_max_size":5,"file_type":{".png":"image/png","*":null},"is_public":1}})");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->fileMaxSizeMB, 5);
  EXPECT_EQ(ok->fileType.at(".png"), "image/png");
  EXPECT_EQ(ok->fileType.at("*"), "");
  EXPECT_TRUE(decodeImageBuildFilesConfig("null"));
  EXPECT_TRUE(decodeImageBuildFilesConfig(R"({"config":null})"));
  // Wrong JSON types are refused rather than converted: neither the string "5" nor the fraction
  // 1.5 is accepted as a size.
  for (std::string bad :
       {"", "[]", R"({"config":[]})", R"({"config":{"file_max_size":"5"}})", R"({"config":{"file_max_size":1.5}})",
        R"({"config":{"file_type":{"a":1}}})", R"({"config":{"file_type":["a"]}})"}) {
    EXPECT_FALSE(decodeImageBuildFilesConfig(bad)) << bad;
  }
}

// Each upload holds its slot until four are running at once (or every
// upload has started), so a missing limit shows up as more than four in
// flight and a limit below four as a time-out.
TEST(ImageBuildFileUpload, FourAtATimeOrderKeptFailureDoesNotStopOthers) {
  constexpr int kFiles = 11;
  std::vector<ImageBuildFile> files(kFiles);
  for (int i = 0; i < kFiles; ++i) files[i].name = "f" + std::to_string(i);

  std::mutex m;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0, started = 0;
  bool gateTimedOut = false;
  std::set<std::string> attempted;
  auto upload = [&](const ImageBuildFile& file) -> Result<std::string> {
    std::unique_lock lock(m);
    attempted.insert(file.name);
    ++started;
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    cv.notify_all();
    // The fourth upload to enter sees inFlight at 4 and passes at once, dropping it to 3, so the
    // other three wait until the next file starts. The started test releases the last ones, when
    // no further file can bring the count back to 4. The time-out turns a stall into a failed
    // check instead of a hang.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return inFlight >= 4 || started == kFiles; }))
      gateTimedOut = true;
    --inFlight;
    cv.notify_all();
    if (file.name == "f3" || file.name == "f7") return fail("上传镜像构建文件 " + file.name + " 失败: boom");
    return "key/" + file.name;
  };

  // The counters are read below without the mutex, which relies on every upload having finished
  // when this call returns.
  auto status = uploadImageBuildFiles(files, upload);
  ASSERT_FALSE(status);
  // f3 and f7 may finish in either order, so either error can be the one reported.
  EXPECT_TRUE(status.error().text == "上传镜像构建文件 f3 失败: boom" ||
              status.error().text == "上传镜像构建文件 f7 失败: boom")
      << status.error().text;
  EXPECT_EQ(maxInFlight, 4);
  EXPECT_FALSE(gateTimedOut);
  EXPECT_EQ(attempted.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    const auto& f = files[i];
    EXPECT_EQ(f.name, "f" + std::to_string(i));
    // Each address lands in its own file's record whatever the finishing order, and a failed
    // upload leaves its address empty.
    EXPECT_EQ(f.address, (i == 3 || i == 7) ? "" : "key/" + f.name);
  }
}

TEST(ImageBuildFileUpload, EmptyListAndAllSucceeding) {
  std::vector<ImageBuildFile> none;
  EXPECT_TRUE(uploadImageBuildFiles(none, [](const ImageBuildFile&) -> Result<std::string> { return "k"; }));
  std::vector<ImageBuildFile> two(2);
  two[0].name = "a";
  two[1].name = "b";
  ASSERT_TRUE(uploadImageBuildFiles(two, [](const ImageBuildFile& f) -> Result<std::string> { return "k-" + f.name; }));
  EXPECT_EQ(two[0].address, "k-a");
  EXPECT_EQ(two[1].address, "k-b");
}

}  // namespace
}  // namespace vantorel::service
