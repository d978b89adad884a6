// The object store through the real CLI and raw HTTP: presigned uploads and
// downloads on the sandbox's own address, their refusals, and the media
// element commands that upload through it.
#include <gtest/gtest.h>

#include <fstream>

#include "sandbox_fixture.hpp"

namespace vantorel::testing {
namespace {

// "http://127.0.0.1:PORT/objects/...?..." -> "/objects/...?..."
std::string targetOf(const std::string& url, const std::string& origin) {
  // A function that returns a value cannot use ASSERT, so a wrong prefix is reported and the cut
  // still happens. Cutting only the origin keeps the leading slash that the request target needs.
  EXPECT_TRUE(url.starts_with(origin + "/objects/")) << url;
  return url.substr(origin.size());
}

// Grants come from the CLI, while the bytes travel over raw HTTP, so a test can alter a URL,
// method or header between the two.
class SandboxObjects : public SandboxCliTest {
 protected:
  nlohmann::json putUrl(const std::string& business, const std::string& name, std::size_t size) {
    return ok({"s3", "get-put-url", "--business-type", business, "--file-name", name, "--file-size",
               std::to_string(size)});
  }
  // The type is a parameter because the grant is bound to it: the same URL with another
  // Content-Type is refused.
  SandboxProcess::Answer put(const std::string& url, const std::string& body, const std::string& type) {
    return sandbox.request("PUT", targetOf(url, sandbox.url()), body, {{"Content-Type", type}});
  }
  std::string writeFile(const std::string& name, const std::string& bytes) {
    const auto path = (home() / name).string();
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the CLI gets its path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(SandboxObjects, PresignedUploadThenSignedDownload) {
  const std::string bytes = "%PDF-1.4\n" + std::string(300000, 'x');
  // The name mixes Chinese characters with a space, so the raw key and the encoded URL must
  // differ.
  auto grant = putUrl("upload_course_make_ppt", "讲义 一.pdf", bytes.size());
  const std::string url = grant["url"];
  EXPECT_NE(url.find("?expires="), std::string::npos) << url;
  EXPECT_NE(url.find("&signature="), std::string::npos) << url;
  // The headers the uploader has to send map a name to a list of values; the type follows from the
  // .pdf ending.
  EXPECT_EQ(grant["headers"], nlohmann::json::parse(R"({"Content-Type": ["application/pdf"]})"));
  const std::string key = grant["key"];
  EXPECT_TRUE(key.starts_with("upload_course_make_ppt/") && key.ends_with("/讲义 一.pdf")) << key;
  const std::string getUrl = grant["get_url"];
  // The URL encodes the UTF-8 bytes one by one: 讲 becomes %E8%AE%B2 and the space %20.
  EXPECT_TRUE(getUrl.ends_with("/%E8%AE%B2%E4%B9%89%20%E4%B8%80.pdf")) << getUrl;

  EXPECT_EQ(put(url, bytes, "application/pdf").status, 200);
  // The plain address is public-read, as the content that shows it needs.
  auto plain = sandbox.request("GET", targetOf(getUrl, sandbox.url()));
  EXPECT_EQ(plain.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 300009 bytes.
  EXPECT_TRUE(plain.body == bytes);

  auto signedGet = ok({"s3", "get-url", "--get-url", getUrl, "--business-type", "upload_course_make_ppt"});
  ASSERT_TRUE(signedGet.is_string()) << signedGet;
  auto got = sandbox.request("GET", targetOf(signedGet, sandbox.url()));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "application/pdf");
  EXPECT_EQ(got.body.size(), bytes.size());
  EXPECT_TRUE(got.body == bytes);
  EXPECT_EQ(sandbox.request("HEAD", targetOf(signedGet, sandbox.url())).status, 200);
  // The same URL does not allow a PUT.
  EXPECT_EQ(put(signedGet, "x", "application/pdf").status, 403);
  // A GET that carries a signature must carry a valid one.
  const std::string signedText = signedGet.get<std::string>();
  std::string forged = signedText;
  // The signature is the last parameter, so changing the final character spoils only that.
  // Choosing between 0 and 1 makes sure that the character really changes.
  forged.back() = forged.back() == '0' ? '1' : '0';
  const std::string base = signedText.substr(0, signedText.find('?'));
  // These two cuts rely on expires coming before signature in the query: one drops the expiry and
  // keeps the signature, the other does the reverse.
  const std::string noExpiry = base + "?" + signedText.substr(signedText.find("signature="));
  const std::string noSignature = signedText.substr(0, signedText.find("&signature="));
  for (const auto& bad : {forged, noExpiry, noSignature}) {
    EXPECT_EQ(sandbox.request("GET", targetOf(bad, sandbox.url())).status, 403) << bad;
  }
  // An unsigned PUT to the plain address is refused.
  EXPECT_EQ(put(getUrl, "x", "application/pdf").status, 403);
}

TEST_F(SandboxObjects, RefusesForgedMissingAndMismatchedSignatures) {
  // The declared size of 5 matches the body "hello", so size plays no part in the refusals.
  auto grant = putUrl("upload_course_make_video", "a.mp4", 5);
  const std::string url = grant["url"];
  std::string forged = url;
  forged.back() = forged.back() == '0' ? '1' : '0';
  const std::string unsigned_ = url.substr(0, url.find('?'));
  std::string later = url;
  // "expires=" has 8 characters, so this overwrites the first digit of the expiry and leaves the
  // signature as it was made for the old value.
  later.replace(later.find("expires=") + 8, 1, "9");

  struct Case {
    std::string name, url, type;
  };
  // Each case departs in one respect from the upload that succeeds below, so the refusal can be
  // put down to that respect.
  for (const auto& c : {Case{"forged signature", forged, "video/mp4"}, Case{"no signature", unsigned_, "video/mp4"},
                        Case{"expiry moved", later, "video/mp4"}, Case{"other content type", url, "text/plain"}}) {
    auto answer = put(c.url, "hello", c.type);
    EXPECT_EQ(answer.status, 403) << c.name;
    EXPECT_EQ(answer.json()["status"], -1) << c.name << answer.body;
  }
  // Nothing was stored by the refused uploads.
  EXPECT_NE(run({"s3", "get-url", "--get-url", grant["get_url"], "--business-type", "x"}).status, 0);
  // The refused attempts do not use up the grant: the untouched URL still works afterwards.
  EXPECT_EQ(put(url, "hello", "video/mp4").status, 200);

  EXPECT_EQ(refused({"s3", "get-url", "--get-url", "https://example.invalid/a.pdf", "--business-type", "x"}),
            "level=error msg=[400] 不是本平台对象存储的地址: https://example.invalid/a.pdf\n");
  // This route takes the tenant from the query instead of the path, and a foreign one is refused
  // there as well.
  auto other = sandbox.platform("GET", "/api/s3/put-url?business_type=x&file_name=a&file_size=1&tenant_id=other");
  EXPECT_EQ(other.status, 403);
  auto config = sandbox.platform("GET", "/api/s3/config?business_type=image_build_files").json();
  EXPECT_EQ(config["data"]["config"]["file_max_size"], 100);
}

TEST_F(SandboxObjects, VideoElementUploadsBothFiles) {
  // The parents must be created in this order, since each command needs the id returned by the one
  // before.
  const std::string course = id(ok({"course", "create", "-n", "C", "--period", "1"}));
  const std::string chapter = id(ok({"chapter", "create", "-n", "ch", "--course-id", course}));
  const std::string scenario = id(ok({"scenario", "create", "-n", "sc", "--chapter-id", chapter}));
  // The inner dot checks that urlName keeps the whole file name and not just the part up to the
  // first dot.
  const std::string video = writeFile("intro.final.mp4", std::string(70000, 'v'));
  // The hex escape is one byte, so the cover is 10 bytes long against 70000 for the video, and the
  // download sizes tell the two files apart.
  const std::string cover = writeFile("cover.png", "\x89PNG-cover");

  auto created = ok({"element", "create-or-update-video", "--video", video, "--cover", cover, "--scenario-id", scenario});
  const std::string element = id(created["element"]);
  auto detail = ok({"element", "get", element});
  // The element's content is JSON held in a string, so it needs a second parse.
  auto content = nlohmann::json::parse(detail["content"].get<std::string>());
  EXPECT_EQ(content["video"]["urlName"], "intro.final.mp4");
  for (const char* member : {"url", "cover"}) {
    const std::string address = content["video"][member];
    auto download = ok({"s3", "get-url", "--get-url", address, "--business-type", "x"});
    auto got = sandbox.request("GET", targetOf(download, sandbox.url()));
    EXPECT_EQ(got.body.size(), std::string(member) == "url" ? 70000u : 10u) << member;
  }
}

TEST(SandboxObjectLifetime, ZeroLifetimeUrlsAreRefusedAsExpired) {
  // With a lifetime of zero seconds the grant has run out by the time it is used.
  SandboxProcess sandbox({"--presign-seconds", "0"});
  ASSERT_TRUE(sandbox.start());
  auto grant = sandbox.platform("GET", "/api/s3/put-url?business_type=x&file_name=a.txt&file_size=2&tenant_id=" +
                                           std::string(kSandboxTenant))
                   .json()["data"];
  const std::string url = grant["url"];
  // The size and the type fit the grant, charset included, so expiry is the only reason left to
  // refuse.
  auto answer = sandbox.request("PUT", url.substr(sandbox.url().size()), "hi", {{"Content-Type", "text/plain; charset=utf-8"}});
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.json()["message"], "预签名 URL 已过期");
  // A signed GET that has expired is refused too, though the plain
  // address of the same key would be served.
  const std::string getUrl = grant["get_url"];
  auto expired = sandbox.request("GET", getUrl.substr(sandbox.url().size()) + "?expires=1&signature=00");
  EXPECT_EQ(expired.status, 403);
}

}  // namespace
}  // namespace vantorel::testing
