// The presigned-upload endpoints and commands, and the two uploads, which
// run here against a fake object store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/s3.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The recorded header lines, without the ones every client adds by itself.
Headers ownHeaders(const RecordedRequest& r) {
  Headers out;
  for (const auto& h : r.headers)
    if (h.first != "Accept" && h.first != "Accept-Encoding" && h.first != "User-Agent" && h.first != "Host" &&
        h.first != "REMOTE_ADDR" && h.first != "REMOTE_PORT" && h.first != "LOCAL_ADDR" && h.first != "LOCAL_PORT")
      out.push_back(h);
  return out;
}

std::filesystem::path writeFile(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  auto path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

/// Answers and closes the connection: S3UploadFile's process-wide client
/// would otherwise keep it open, and the fake store waits for idle
/// connections to time out before it shuts down.
Responder closing(int status, std::string body = "") {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.body = body;
    res.set_header("Connection", "close");
  };
}

class S3Upload : public CliTest {};

TEST_F(S3Upload, FileGoesOutWithCanonicalHeadersExactLengthAndNoPlatformHeaders) {
  FakeServer store;
  store.stub("PUT", "/bucket/a.mp4").respond(closing(200));
  std::string bytes = "\x00\x01video\xff";
  bytes += std::string(200000, 'v');
  auto path = writeFile(home(), "a.mp4", bytes);
  auto headers = api::decodeS3Headers(nlohmann::json::parse(
      R"({"content-type":"video/mp4","x-amz-meta-TAG":["a","b"],"X-AMZ-META-tag":"c","x-n":[1,"keep",true],"x-drop":5,"content-length":"1"})"));
  ASSERT_TRUE(headers);

  auto ok = api::S3UploadFile(store.url() + "/bucket/a.mp4?X-Amz-Signature=abc%2F&x=1", *headers, path.string());
  ASSERT_TRUE(ok) << ok.error().text;

  auto r = store.requests().at(0);
  EXPECT_EQ(r.rawQuery, "X-Amz-Signature=abc%2F&x=1");
  EXPECT_EQ(r.body, bytes);
  EXPECT_THAT(ownHeaders(r), ElementsAre(Pair("Content-Length", std::to_string(bytes.size())),
                                         Pair("Content-Type", "video/mp4"), Pair("X-Amz-Meta-Tag", "c"),
                                         Pair("X-Amz-Meta-Tag", "a"), Pair("X-Amz-Meta-Tag", "b"),
                                         Pair("X-N", "keep")));
}

TEST_F(S3Upload, EmptyFileAndEmptyStreamSendContentLengthZero) {
  FakeServer store;
  store.stub("PUT", "/f").times(2).respond(closing(200));
  auto path = writeFile(home(), "empty", "");
  ASSERT_TRUE(api::S3UploadFile(store.url() + "/f", {}, path.string()));
  ASSERT_TRUE(api::S3Upload(store.url() + "/f", {}, api::bytesReader(""), 0));
  for (const auto& r : store.requests()) {
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(r.header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
  }
}

TEST_F(S3Upload, FileUploadAcceptsOnly200WhileStreamUploadAcceptsAny2xx) {
  FakeServer store;
  store.stub("PUT", "/f").times(4).respond([n = std::make_shared<int>(0)](const httplib::Request& req,
                                                                         httplib::Response& res) {
    closing((*n)++ % 2 == 0 ? 201 : 204)(req, res);
  });
  auto path = writeFile(home(), "x", "abc");
  EXPECT_EQ(api::S3UploadFile(store.url() + "/f", {}, path.string()).error().text, "上传失败，状态码: 201");
  EXPECT_EQ(api::S3UploadFile(store.url() + "/f", {}, path.string()).error().text, "上传失败，状态码: 204");
  EXPECT_TRUE(api::S3Upload(store.url() + "/f", {}, api::bytesReader("abc"), 3));
  EXPECT_TRUE(api::S3Upload(store.url() + "/f", {}, api::bytesReader("abc"), 3));
}

TEST_F(S3Upload, RefusalShowsStatusAndFirst4096BytesTrimmed) {
  FakeServer store;
  const std::string document = " \n<Error>" + std::string(10000, 'e');
  store.stub("PUT", "/f").reply(403, document, "application/xml");
  auto status = api::S3Upload(store.url() + "/f", {{"Content-Type", {"text/plain"}}}, api::bytesReader("abc"), 3);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "S3 上传失败: [403] " + document.substr(2, 4094));
  EXPECT_EQ(store.requests().at(0).header("Content-Type"), "text/plain");
}

TEST_F(S3Upload, LocalFailuresComeBeforeAnyRequest) {
  FakeServer store;
  const std::string missing = (home() / "missing.mp4").string();
  EXPECT_EQ(api::S3UploadFile(store.url() + "/f", {}, missing).error().text,
            "打开文件失败: open " + missing + ": no such file or directory");
  // A value with a line break would otherwise smuggle in a header.
  auto path = writeFile(home(), "x", "abc");
  auto injected = api::S3UploadFile(store.url() + "/f", {{"x-a", {"1\r\nAuthorization: t"}}}, path.string());
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().text,
            "上传文件失败: Put \"" + store.url() + "/f\": net/http: invalid header field value for \"X-A\"");
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(S3Upload, TransportErrorsDoNotRepeatTheSignature) {
  int port;
  {
    FakeServer closed;
    port = closed.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/b/k";
  auto path = writeFile(home(), "x", "abc");
  auto a = api::S3UploadFile(base + "?X-Amz-Signature=secret", {}, path.string());
  auto b = api::S3Upload(base + "?X-Amz-Signature=secret", {}, api::bytesReader("abc"), 3);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_THAT(a.error().text, HasSubstr("上传文件失败: Put \"" + base + "\": "));
  EXPECT_THAT(b.error().text, HasSubstr("S3 上传失败: Put \"" + base + "\": "));
  EXPECT_THAT(a.error().text + b.error().text, Not(HasSubstr("secret")));

  // A password in the address and a redirect hide nothing less.
  const std::string withUser = "http://user:pass@127.0.0.1:" + std::to_string(port) + "/b/k";
  auto c = api::S3Upload(withUser + "?X-Amz-Signature=secret", {}, api::bytesReader("abc"), 3);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text, HasSubstr("S3 上传失败: Put \"http://user:***@127.0.0.1:" + std::to_string(port) + "/b/k\": "));
  FakeServer mover;
  mover.stub("PUT", "/moved").respond([&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", base + "?X-Amz-Signature=secret");
  });
  auto d = api::S3Upload(mover.url() + "/moved?X-Amz-Signature=first", {}, api::bytesReader(""), 0);
  ASSERT_FALSE(d);
  // Whichever address the failure belongs to (the first, or the one
  // redirected to), it is shown without its query.
  EXPECT_THAT(d.error().text, ::testing::StartsWith("S3 上传失败: Put \"http://127.0.0.1:"));
  EXPECT_THAT(d.error().text, Not(HasSubstr("?")));
  EXPECT_THAT(c.error().text + d.error().text, Not(HasSubstr("secret")));
  EXPECT_THAT(d.error().text, Not(HasSubstr("first")));
}

TEST_F(S3Upload, AddressGoesOutAsGivenWithUnsafeBytesEscaped) {
  FakeServer store;
  store.stub("PUT", "/bucket/a/../b/doc%20x%C3%A4.pdf").respond(closing(200));
  store.stub("PUT", "/bucket/%2Fkept%20.pdf").respond(closing(200));
  auto path = writeFile(home(), "doc.pdf", "%PDF");
  auto a = api::S3UploadFile(store.url() + "/bucket/a/../b/doc xä.pdf?X-Sig=a b", {}, path.string());
  ASSERT_TRUE(a) << a.error().text;
  auto b = api::S3Upload(store.url() + "/bucket/%2Fkept%20.pdf", {}, api::bytesReader("x"), 1);
  ASSERT_TRUE(b) << b.error().text;
  ASSERT_EQ(store.requests().size(), 2u);
  EXPECT_EQ(store.requests()[0].rawQuery, "X-Sig=a%20b");
}

TEST_F(S3Upload, SeveralThreadsUploadAtOnce) {
  FakeServer store;
  store.stub("PUT", "*").times(16).respond(closing(200));
  auto path = writeFile(home(), "x", std::string(100000, 'z'));
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string body = "stream-" + std::to_string(i);
      if (!api::S3Upload(store.url() + "/s" + std::to_string(i), {}, api::bytesReader(body), int64_t(body.size())))
        ++failures;
      if (!api::S3UploadFile(store.url() + "/f" + std::to_string(i), {}, path.string())) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  for (const auto& r : store.requests()) {
    if (r.path.starts_with("/s")) EXPECT_EQ(r.body, "stream-" + r.path.substr(2));
    else EXPECT_EQ(r.body.size(), 100000u);
  }
}

TEST(S3Headers, DecodeLenientlyAndCanonicalise) {
  auto h = api::decodeS3Headers(nlohmann::json::parse(R"({"Content-Type":"image/png","x":["1",2,"3"],"n":5,"e":[],"z":null})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (api::S3Headers{{"Content-Type", {"image/png"}}, {"e", {}}, {"x", {"1", "3"}}}));
  EXPECT_EQ(api::decodeS3Headers(nullptr).value(), api::S3Headers{});
  EXPECT_FALSE(api::decodeS3Headers("text"));
  EXPECT_FALSE(api::decodeS3Headers(nlohmann::json::array()));

  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"content-type", "Content-Type"}, {"X-AMZ-ACL", "X-Amz-Acl"}, {"etag", "Etag"},
           {"a--b", "A--B"}, {"with space", "with space"}, {"x_y", "X_y"}, {"", ""}})
    EXPECT_EQ(api::canonicalHeaderKey(in), out) << in;
}

TEST(S3PutURLData, DecodesMembersAndRejectsHeadersOfTheWrongShape) {
  auto d = api::decodeS3PutURLData(R"({"url":"u","key":"k","get_url":"g","headers":{"a":"1"},"other":1})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->URL, "u");
  EXPECT_EQ(d->Key, "k");
  EXPECT_EQ(d->GetURL, "g");
  EXPECT_EQ(d->Headers, (api::S3Headers{{"a", {"1"}}}));
  EXPECT_TRUE(api::decodeS3PutURLData(R"({"url":"u"})").value().Headers.empty());
  EXPECT_TRUE(api::decodeS3PutURLData(R"({"url":"u","headers":null})").value().Headers.empty());
  for (const char* bad : {R"({"headers":"x"})", R"({"headers":["x"]})", R"({"url":1})", "[1]", "{"})
    EXPECT_FALSE(api::decodeS3PutURLData(bad)) << bad;
}

// ---- commands ---------------------------------------------------------------

class S3Commands : public CliTest {
 protected:
  void SetUp() override {
    writeConfig("tok", "t1");
    env["VANTOREL_BASE_URL"] = server.url() + "/";
  }
  FakeServer server;
};

TEST_F(S3Commands, GetPutUrlSendsItsQueryAndPrintsData) {
  server.stub("GET", "/api/s3/put-url")
      .withQuery({{"business_type", "upload_x"}, {"tenant_id", "t1"}, {"file_name", "a b&.mp4"}, {"file_size", "-5"}})
      .reply(200, R"({"status":0,"data":{"url":"http://s/x?a=1&b=2","key":"k"}})");
  auto r = run({"s3", "get-put-url", "--business-type", "upload_x", "--file-name", "a b&.mp4", "--file-size", "-5",
                "ignored-arg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"data\": {\n    \"url\": \"http://s/x?a=1\\u0026b=2\",\n    \"key\": \"k\"\n  },\n  \"success\": true\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "tok");
}

TEST_F(S3Commands, GetUrlSendsHyphenatedKeyAndReportsPlatformErrors) {
  server.stub("GET", "/api/s3/v2/get-url")
      .withQuery({{"get-url", "https://b/o.png"}, {"tenant_id", "t1"}, {"business_type", "bt"}})
      .reply(200, R"({"status":0,"data":"https://b/o.png?sig=1"})");
  server.stub("GET", "/api/s3/v2/get-url").reply(200, R"({"status":-3,"message":"无权限"})");
  auto ok = run({"s3", "get-url", "--get-url", "https://b/o.png", "--business-type", "bt"});
  EXPECT_EQ(ok.out, "{\n  \"data\": \"https://b/o.png?sig=1\",\n  \"success\": true\n}\n");
  auto refused = run({"s3", "get-url", "--get-url", "x", "--business-type", "bt"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, ::testing::EndsWith("level=error msg=[-3] 无权限\n"));
}

TEST_F(S3Commands, MissingRequiredFlagIsRefusedBeforeAnyRequest) {
  auto r = run({"s3", "get-put-url", "--business-type", "b", "--file-name", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("file-size"));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vantorel::testing
