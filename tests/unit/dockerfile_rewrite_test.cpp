/*
 * Checks how Dockerfile FROM lines that name images local to the platform are pointed at the
 * Harbor registry. The helpers are tested first, in the order the work builds up: splitting text
 * into lines, recognising a local reference, taking the host from the Harbor address, and
 * resolving one reference. The later tests run prepareDockerfilePlatformImageRefs on whole files
 * and compare the new text and the list of rewrites. Throughout, whatever is not a rewritten
 * reference has to come back byte for byte.
 */
#include <gtest/gtest.h>

#include "service/dockerfile_rewrite.hpp"
#include "support/json.hpp"

namespace vantorel::service {
namespace {

// The address holds a host with port and a project, while kHost is the part before the slash. The
// two have to agree, because a rewrite puts the host in front of the reference and leaves the
// project out.
constexpr const char* kHarbor = "harbor.example.com:8443/tenant-42";
constexpr const char* kHost = "harbor.example.com:8443";

// Endings stay attached to their lines, so joining the pieces gives back the input. A final
// newline opens no further empty line: "a\n" is one piece. A carriage return counts as part of an
// ending just before a newline; in "a\r" it is content.
TEST(DockerfileRewrite, SplitsLinesKeepingEndings) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitLinesAfter(""), V{});
  EXPECT_EQ(splitLinesAfter("a"), V{"a"});
  EXPECT_EQ(splitLinesAfter("a\n"), V{"a\n"});
  EXPECT_EQ(splitLinesAfter("a\r\n\nb"), (V{"a\r\n", "\n", "b"}));
  EXPECT_EQ(splitLinesAfter("\n\n"), (V{"\n", "\n"}));

  struct Case {
    const char* line;
    const char* content;
    const char* ending;
  } cases[] = {{"a\r\n", "a", "\r\n"}, {"a\n", "a", "\n"}, {"a", "a", ""}, {"a\r", "a\r", ""}, {"\r\n", "", "\r\n"}};
  for (const auto& c : cases) {
    auto parts = splitLineEnding(c.line);
    EXPECT_EQ(parts.content, c.content);
    EXPECT_EQ(parts.ending, c.ending);
  }
}

// The part before the first slash decides, after trimming blanks and ignoring case. A name without
// a slash is not local, since it may be a build stage or an official image. A first part with a
// dot or a colon, or "localhost", names a registry, and what follows it no longer matters:
// "host:5000/base_images/x" is left alone.
TEST(DockerfileRewrite, RecognisesPlatformLocalReferences) {
  struct Case {
    const char* ref;
    bool local;
  } cases[] = {
      {"vantorel/ubuntu:22.04", true},
      {"VANTOREL/Ubuntu", true},
      {" base_images/python:3.11 ", true},
      {"tenant-42/app:1.0", true},
      {"tenant-42", false},
      {"ubuntu:22.04", false},
      {"build", false},
      {"", false},
      {"localhost/vantorel/x", false},
      {"host:5000/base_images/x", false},
      {"registry.example.com/base_images/x", false},
      {"https://vantorel/x", false},
      {"library/ubuntu", false},
      {"vantorel", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPlatformLocalImageRef(c.ref), c.local) << c.ref;
}

// A scheme is removed first, then the text is cut at the first slash, so extra trailing slashes
// make no difference.
TEST(DockerfileRewrite, RegistryHostOfHarborAddress) {
  EXPECT_EQ(registryHostFromHarborAddr("h.example.com/proj"), "h.example.com");
  EXPECT_EQ(registryHostFromHarborAddr("h.example.com/proj//"), "h.example.com");
  EXPECT_EQ(registryHostFromHarborAddr("h.example.com"), "h.example.com");
  EXPECT_EQ(registryHostFromHarborAddr("https://h.example.com/proj"), "h.example.com");
  EXPECT_EQ(registryHostFromHarborAddr("http://h.example.com"), "h.example.com");
}

// Both the reference and the address are trimmed. With " h.example.com/p/ " the project "p" falls
// away and "vantorel/x" becomes "h.example.com/vantorel/x". An empty address is accepted as long
// as the reference is not local.
TEST(DockerfileRewrite, ResolvesReferences) {
  struct Case {
    const char* ref;
    const char* harbor;
    const char* want;
    bool rewritten;
  } cases[] = {
      {" vantorel/x ", kHarbor, "harbor.example.com:8443/vantorel/x", true},
      {"ubuntu", "", "ubuntu", false},
      {"tenant-42/app", "tenant-42/", "tenant-42/app", false},  // already under the harbor address
      {"tenant-42", "tenant-42", "tenant-42", false},
      {"vantorel/x", " h.example.com/p/ ", "h.example.com/vantorel/x", true},
  };
  for (const auto& c : cases) {
    auto r = resolvePlatformLocalImageRef(c.ref, c.harbor);
    ASSERT_TRUE(r) << c.ref << ": " << r.error().text;
    EXPECT_EQ(r->ref, c.want);
    EXPECT_EQ(r->rewritten, c.rewritten) << c.ref;
  }
  // The address " / " shrinks to nothing after trimming, and a local reference cannot be resolved
  // without a host. Quotes inside the reference appear escaped in the message.
  auto missing = resolvePlatformLocalImageRef("vantorel/\"x\"", " / ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, R"(Dockerfile 基础镜像 "vantorel/\"x\"" 解析失败: 无法获取 harbor.addr)");
}

// A FROM line counts in any letter case and with leading blanks, and flags such as --platform are
// skipped to reach the image. Comments, COPY --from, ARG values, a reference on a continued line
// and "FROMvantorel/x" stay as they are. The same image used in two stages yields two entries in
// the list, one per line.
TEST(DockerfileRewrite, RewritesOnlyPlatformLocalFromLines) {
  const std::string H = kHost;
  struct Case {
    std::string in;
    std::string out;  // same as `in` when empty
    std::vector<std::pair<std::string, std::string>> rewrites;
  } cases[] = {
      {"FROM vantorel/ubuntu:22.04\n", "FROM " + H + "/vantorel/ubuntu:22.04\n",
       {{"vantorel/ubuntu:22.04", H + "/vantorel/ubuntu:22.04"}}},
      {"from --platform=linux/amd64 base_images/python:3.11 AS build\nFROM build\nRUN x\n",
       "from --platform=linux/amd64 " + H + "/base_images/python:3.11 AS build\nFROM build\nRUN x\n",
       {{"base_images/python:3.11", H + "/base_images/python:3.11"}}},
      {"FROM tenant-42/app:1.0\nFROM tenant-42\n", "FROM " + H + "/tenant-42/app:1.0\nFROM tenant-42\n",
       {{"tenant-42/app:1.0", H + "/tenant-42/app:1.0"}}},
      {"FROM ubuntu:22.04\nFROM " + std::string(kHarbor) + "/x\nFROM localhost/vantorel/x\n"
       "FROM host:5000/base_images/x\nFROM r.example.com/base_images/x\n",
       "",
       {}},
      {"FROM VANTOREL/Ubuntu", "FROM " + H + "/VANTOREL/Ubuntu", {{"VANTOREL/Ubuntu", H + "/VANTOREL/Ubuntu"}}},
      // Line endings, blanks and the rest of the line stay byte for byte.
      {"\t FrOm\tvantorel/a as x\r\nRUN a\r\nFROM vantorel/a\nRUN b\r",
       "\t FrOm\t" + H + "/vantorel/a as x\r\nRUN a\r\nFROM " + H + "/vantorel/a\nRUN b\r",
       {{"vantorel/a", H + "/vantorel/a"}, {"vantorel/a", H + "/vantorel/a"}}},
      {"FROM vantorel/a\r", "FROM " + H + "/vantorel/a\r", {{"vantorel/a", H + "/vantorel/a"}}},
      {"# FROM vantorel/x\nCOPY --from=vantorel/x / /\nARG B=vantorel/x\nFROM \\\n  vantorel/x\nFROMvantorel/x\n"
       "FROM --platform= vantorel/x\n",
       "",
       {}},
      {"", "", {}},
      // Bytes that are not UTF-8 pass through untouched, even next to a rewrite.
      {"FROM vantorel/\xff\xfe AS \xc3\n\xff\n", "FROM " + H + "/vantorel/\xff\xfe AS \xc3\n\xff\n",
       {{"vantorel/\xff\xfe", H + "/vantorel/\xff\xfe"}}},
  };
  for (const auto& c : cases) {
    auto r = prepareDockerfilePlatformImageRefs(c.in, kHarbor);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text;
    EXPECT_EQ(r->dockerfile, c.out.empty() ? c.in : c.out);
    // ASSERT stops here on a mismatch, so the loop below cannot index past the end of the shorter
    // list.
    ASSERT_EQ(r->rewrites.size(), c.rewrites.size()) << c.in;
    for (std::size_t i = 0; i < c.rewrites.size(); ++i) {
      EXPECT_EQ(r->rewrites[i].from, c.rewrites[i].first);
      EXPECT_EQ(r->rewrites[i].to, c.rewrites[i].second);
      EXPECT_EQ(r->rewrites[i].kind, "platform_local");
    }
  }
}

// The address is looked at when the first local image turns up, so files built on official images
// work without one. On failure the error names "vantorel/x", the first of the two local images,
// and no partly rewritten text is returned.
TEST(DockerfileRewrite, HarborAddressNeededOnlyForLocalImages) {
  auto official = prepareDockerfilePlatformImageRefs("FROM ubuntu\nRUN true\n", "");
  ASSERT_TRUE(official);
  EXPECT_EQ(official->dockerfile, "FROM ubuntu\nRUN true\n");
  // Without rewrites the list is written as an empty array, not as null.
  EXPECT_EQ(json::marshal(rewritesToJSON(official->rewrites)), "[]");

  auto local = prepareDockerfilePlatformImageRefs("FROM ubuntu\nFROM vantorel/x\nFROM vantorel/y\n", "");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text, R"(Dockerfile 基础镜像 "vantorel/x" 解析失败: 无法获取 harbor.addr)");
}

TEST(DockerfileRewrite, RewriteListJSON) {
  auto r = prepareDockerfilePlatformImageRefs("FROM vantorel/a<b>\n", "h/p");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::marshal(rewritesToJSON(r->rewrites)),
            R"([{"from":"vantorel/a\u003cb\u003e","to":"h/vantorel/a\u003cb\u003e","kind":"platform_local"}])");
}

TEST(DockerfileRewrite, LongLinesStayLinear) {
  // Both runs are 2^18 = 262,144 characters long, one inside the reference and one of blanks after
  // it. Matching that backtracks or rescans the rest of the line would need billions of steps
  // here.
  std::string dockerfile = "FROM vantorel/" + std::string(1 << 18, 'a') + " " + std::string(1 << 18, ' ') + "x\n";
  auto r = prepareDockerfilePlatformImageRefs(dockerfile, "h/p");
  ASSERT_TRUE(r);
  // The host taken from "h/p" is "h", so the rewrite inserts "h/" and the text grows by exactly
  // two bytes; the long run of blanks is kept.
  EXPECT_EQ(r->dockerfile.size(), dockerfile.size() + 2);
}

}  // namespace
}  // namespace vantorel::service
