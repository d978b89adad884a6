// The simulated build's Dockerfile reading and the multipart reader of the
// region builder.
#include <gtest/gtest.h>

#include "sandbox/build_check.hpp"
#include "sandbox/multipart.hpp"

namespace vantorel::sandbox {
namespace {

// Builds the input the build cases share. The two files are 10 and 5 bytes, the 15 that the image
// size is measured against, and the catalogue holds names without registry host or project, so
// harbor.local/x/ubuntu:22.04 has to match ubuntu:22.04.
BuildInput withContext(std::string dockerfile) {
  BuildInput input;
  input.dockerfile = std::move(dockerfile);
  input.files = {{"app/main.py", 10}, {"requirements.txt", 5}};
  input.registryHost = "harbor.local";
  input.catalogue = {"ubuntu:22.04", "base:latest"};
  return input;
}

TEST(SimulatedBuild, AcceptsWhatABuilderWould) {
  // Covers a global ARG, a copy from an earlier stage, CRLF line ends, a continued RUN, the JSON
  // form of COPY, a URL source and wildcards. A bare ubuntu is accepted although the catalogue
  // lists it with the tag 22.04.
  for (const char* dockerfile : {
           "# syntax\nARG V=1\nFROM harbor.local/x/ubuntu:22.04 AS build\nCOPY app /srv/app\n"
           "COPY ./requirements.txt *.txt /srv/\nFROM harbor.local/p/base\nCOPY --from=build /srv /srv\n",
           "FROM ubuntu\r\nRUN apt-get update && \\\r\n    apt-get install -y curl\r\nCOPY [\"app/main.py\", \"/m.py\"]\n",
           "FROM ubuntu\nADD https://example.invalid/x.tgz /tmp/\nCOPY . /src\nCOPY app/*.py /py/\n",
       }) {
    SCOPED_TRACE(dockerfile);
    auto result = simulateBuild(withContext(dockerfile));
    ASSERT_TRUE(result) << result.error().text;
    // The context alone is 15 bytes, so the image has to count for more than the copied files.
    EXPECT_GT((*result)["image_size"].get<int64_t>(), 15);
  }
  auto joined = simulateBuild(withContext("FROM ubuntu\nRUN a \\\n  b\n"));
  ASSERT_TRUE(joined);
  // The backslash, the line break and the indent shrink to one space, and the joined line counts
  // as a single step, hence 2 in total.
  EXPECT_EQ((*joined)["steps"], nlohmann::json::parse(R"(["Step 1/2 : FROM ubuntu","Step 2/2 : RUN a b"])"));
}

TEST(SimulatedBuild, RefusesWhatWouldBreakABuild) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Dockerfile 没有 FROM 指令"},
      {"# only a comment\n", "Dockerfile 没有 FROM 指令"},
      {"FROM\n", "Dockerfile 第 1 行: FROM 缺少参数"},
      {"FROM ubuntu\nCOPY main.py /\n", "Dockerfile 第 2 行: COPY 的源 main.py 不在构建上下文中"},
      {"FROM ubuntu\nADD app/x.py /\n", "Dockerfile 第 2 行: ADD 的源 app/x.py 不在构建上下文中"},
      {"FROM ubuntu\nCOPY *.md /\n", "Dockerfile 第 2 行: COPY 的源 *.md 不在构建上下文中"},
      {"FROM ubuntu\nCOPY app\n", "Dockerfile 第 2 行: COPY 需要源和目标"},
      {"FROM harbor.local/x/ubuntu:20.04\n", "Dockerfile 第 1 行: 基础镜像 harbor.local/x/ubuntu:20.04 不在镜像仓库中"},
      {"\n\nfrom ubuntu\nWHATEVER x\n", "Dockerfile 第 4 行: 未知指令 WHATEVER"},
  };
  for (const auto& [dockerfile, reason] : cases) {
    SCOPED_TRACE(dockerfile);
    auto result = simulateBuild(withContext(dockerfile));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, reason);
  }
}

TEST(Multipart, ReadsTextFieldsAndRefusesBrokenBodies) {
  // Quotes around the boundary are dropped, but the space inside them stays.
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data; charset=x; boundary=xyz"), "xyz");
  EXPECT_EQ(multipartBoundary("application/json"), std::nullopt);
  EXPECT_EQ(multipartBoundary("multipart/form-data"), std::nullopt);

  // The first value contains a line break of its own; just the one before the next delimiter is
  // dropped. In the second part the delimiter follows the headers directly, which makes an empty
  // value and not a missing field.
  const std::string body =
      "--xyz\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\nline1\r\nline2\r\n"
      "--xyz\r\ncontent-disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "\r\n--xyz--\r\n";
  auto fields = parseMultipart(body, "xyz");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->at("payload"), "line1\r\nline2");
  EXPECT_EQ(fields->at("f"), "");
  for (const char* broken : {"", "--xyz\r\n", "--xyz\r\nContent-Disposition: form-data\r\n\r\nx\r\n--xyz--",
                             "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
                             "--xyz\r\nX: y\r\n\r\nx\r\n--xyz--", "junk--xyz--"}) {
    SCOPED_TRACE(broken);
    EXPECT_EQ(parseMultipart(broken, "xyz"), std::nullopt);
  }
}

}  // namespace
}  // namespace vantorel::sandbox
