// The platform client: headers, the envelope check and its error table,
// and the tenant and registry endpoints that ride on it.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"
#include "support/test_tls.hpp"
#include "support/tls_front.hpp"

namespace vantorel::testing {
namespace {

// Drives the CLI against a fake platform to pin how an HTTP answer becomes output. A good envelope
// is reprinted on stdout with status 0; a bad one leaves stdout empty and puts a JSON log line and
// then an error line on stderr, with status 1. The tests share the fixture's server, token and
// tenant, and change `VANTOREL_BASE_URL` where the connection itself is the subject. Stubs must be
// registered before the run that consumes them, and the recorded requests show what was really
// sent.
class PlatformClient : public CliTest {
 protected:
  void SetUp() override {
    writeConfig("raw-token", "t1");
    // The base URL ends in a slash on purpose: the stubbed paths start with one, so the client has
    // to join the two without doubling it.
    env["VANTOREL_BASE_URL"] = server.url() + "/";
  }
  FakeServer server;
};

struct EnvelopeCase {
  const char* name;
  int httpStatus;
  std::string body;
  std::string out;  // expected stdout; empty: the run fails
  std::string err;  // expected stderr
};

TEST_F(PlatformClient, EnvelopeTable) {
  const std::string detail = "/api/tenant/v3/t1/detail";
  // The rows pin which check wins. An HTTP error beats the envelope, so 404 with `status` 0 still
  // fails as `[404]`; under HTTP 200 a negative `status` gives its own number, as in `[-1]`, while
  // 1 passes as success. A body that cannot be read as an envelope reports the HTTP status, even
  // 200, and its log line has no `message` key, whereas a readable envelope without a message logs
  // an empty one. The data is not normalised: `1.0` keeps its decimal and `b` stays before `a`.
  const std::vector<EnvelopeCase> cases{
      {"data kept verbatim", 200, R"({"status":0,"data":{"b":1.0,"a":"<&>","e":[],"o":{}}})",
       "{\n  \"data\": {\n    \"b\": 1.0,\n    \"a\": \"\\u003c\\u0026\\u003e\",\n    \"e\": [],\n    \"o\": {}\n  },\n"
       "  \"success\": true\n}\n",
       ""},
      {"no data prints null", 200, R"({"status":1})", "{\n  \"data\": null,\n  \"success\": true\n}\n", ""},
      {"null body is an empty envelope", 200, "null", "{\n  \"data\": null,\n  \"success\": true\n}\n", ""},
      {"negative status", 200, R"({"status":-1,"message":"x"})", "",
       "{\"body\":\"{\\\"status\\\":-1,\\\"message\\\":\\\"x\\\"}\",\"level\":\"error\",\"message\":\"x\","
       "\"msg\":\"岚桉 API 请求失败\",\"status_code\":200}\nlevel=error msg=[-1] x\n"},
      {"http error wins over status", 404, R"({"status":0,"message":"没有"})", "",
       "{\"body\":\"{\\\"status\\\":0,\\\"message\\\":\\\"没有\\\"}\",\"level\":\"error\",\"message\":\"没有\","
       "\"msg\":\"岚桉 API 返回错误\",\"status_code\":404}\nlevel=error msg=[404] 没有\n"},
      {"html error page", 502, "<html>bad</html>", "",
       "{\"body\":\"\\u003chtml\\u003ebad\\u003c/html\\u003e\",\"level\":\"error\",\"msg\":\"岚桉 API "
       "响应解析失败\",\"status_code\":502}\nlevel=error msg=[502] 响应格式错误\n"},
      {"empty body", 200, "", "",
       "{\"body\":\"\",\"level\":\"error\",\"msg\":\"岚桉 API 响应解析失败\",\"status_code\":200}\n"
       "level=error msg=[200] 响应格式错误\n"},
      {"status of the wrong type", 200, R"({"status":"0"})", "",
       "{\"body\":\"{\\\"status\\\":\\\"0\\\"}\",\"level\":\"error\",\"msg\":\"岚桉 API 响应解析失败\","
       "\"status_code\":200}\nlevel=error msg=[200] 响应格式错误\n"},
      {"array body", 200, "[]", "",
       "{\"body\":\"[]\",\"level\":\"error\",\"msg\":\"岚桉 API 响应解析失败\",\"status_code\":200}\n"
       "level=error msg=[200] 响应格式错误\n"},
      {"truncated body", 200, R"({"status":0,"data":{"a":)", "",
       "{\"body\":\"{\\\"status\\\":0,\\\"data\\\":{\\\"a\\\":\",\"level\":\"error\",\"msg\":\"岚桉 API "
       "响应解析失败\",\"status_code\":200}\nlevel=error msg=[200] 响应格式错误\n"},
      {"empty message keeps the space", 500, R"({"status":0})", "",
       "{\"body\":\"{\\\"status\\\":0}\",\"level\":\"error\",\"message\":\"\",\"msg\":\"岚桉 API 返回错误\","
       "\"status_code\":500}\nlevel=error msg=[500] \n"},
  };
  for (const auto& c : cases) {
    // A fresh stub is added for each row, right before the run that is to receive it.
    server.stub("GET", detail).reply(c.httpStatus, c.body);
    auto r = run({"tenant", "detail"});
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // The expected status follows from the row: success always prints an envelope, so an empty
    // `out` stands for failure.
    EXPECT_EQ(r.status, c.out.empty() ? 1 : 0) << c.name;
  }
  // The requests of all rows are checked together, those with failing answers included. The token
  // is sent as configured, with no scheme such as `Bearer` before it.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.header("Authorization"), "raw-token");
    EXPECT_EQ(request.header("Request-Src"), "1");
    EXPECT_EQ(request.header("Platform-Id"), "1");
  }
}

TEST_F(PlatformClient, DeepNestingIsAFormatErrorNotACrash) {
  // The brackets balance, so this is well-formed JSON; it is the depth of 200000 that must be
  // refused, with the same message as a broken body and without exhausting the stack.
  std::string deep = R"({"status":0,"data":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  server.stub("GET", "/api/tenant/v3/t1/detail").reply(200, deep);
  auto r = run({"tenant", "detail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("level=error msg=[200] 响应格式错误\n")) << r.err.substr(r.err.size() - 100);
}

// Answers far larger than one output piece: a list of objects and one
// string token, with characters that are rewritten on the way out.
TEST_F(PlatformClient, LargeAnswersKeepTheirBytes) {
  std::string list = "[";
  std::string listOut = "[";
  for (int i = 0; i < 4000; ++i) {
    const std::string sep = i > 0 ? "," : "";
    list += sep + R"({"id":)" + std::to_string(i) + R"(,"t":"a<b>"})";
    // The expected text is built alongside the input. Elements sit one level below `data`, hence
    // four spaces for the braces and six for the members.
    listOut += sep + "\n    {\n      \"id\": " + std::to_string(i) + ",\n      \"t\": \"a\\u003cb\\u003e\"\n    }";
  }
  list += "]";
  listOut += "\n  ]";
  std::string text;
  std::string textOut;
  for (int i = 0; i < 30000; ++i) {
    // Each round adds 9 bytes: `xyz&`, an escaped newline that is already two characters, and the
    // three bytes of U+2028. It comes out as 17, since `&` and U+2028 turn into six-character
    // escapes while `\n` stays as it is. Over 30000 rounds, 270000 bytes grow to 510000, so the
    // rewriting is exercised all along a single token.
    text += "xyz&\\n\xe2\x80\xa8";
    textOut += "xyz\\u0026\\n\\u2028";
  }
  const std::vector<std::pair<std::string, std::string>> cases{{list, listOut},
                                                               {"\"" + text + "\"", "\"" + textOut + "\""}};
  for (const auto& [data, out] : cases) {
    server.stub("GET", "/api/tenant/v3/t1/detail").reply(200, R"({"status":0,"data":)" + data + "}");
    auto r = run({"tenant", "detail"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Comparing inside `EXPECT_TRUE` keeps a failure readable: it shows the first 200 bytes
    // instead of two huge strings.
    EXPECT_TRUE(r.out == "{\n  \"data\": " + out + ",\n  \"success\": true\n}\n") << r.out.substr(0, 200);
  }
}

// The whole answer is checked before the first byte is printed, however
// late in a large answer the fault is.
TEST_F(PlatformClient, RefusedLargeAnswerPrintsNothing) {
  const std::string big = "[" + std::string(300000, '1') + "]";
  // Both faults come after 300000 digits of data. The first body is broken JSON because of `tru`;
  // the second is well formed, but its negative `status` arrives last. Printing `data` while
  // reading would already have written output in either case.
  const std::vector<std::string> bodies{
      R"({"status":0,"data":)" + big + R"(,"x":tru})",
      R"({"data":)" + big + R"(,"status":-2,"message":"late"})",
  };
  for (const auto& body : bodies) {
    server.stub("GET", "/api/tenant/v3/t1/detail").reply(200, body);
    auto r = run({"tenant", "detail"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Two newlines mean exactly the log line and the error line, however long the logged body is.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err.substr(0, 200);
  }
}

TEST_F(PlatformClient, UnreachableHostIsARequestFailure) {
  // Nothing is expected to listen on port 1, so the connection is refused at once and no HTTP
  // status exists. The error line names the method and the full URL instead; what follows the
  // colon is left open, as the cause's wording is not pinned.
  env["VANTOREL_BASE_URL"] = "http://127.0.0.1:1";
  auto r = run({"tenant", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"msg\":\"岚桉 API 请求失败\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("level=error msg=请求失败: Get \"http://127.0.0.1:1/api/tenant/v3/base/list\": "),
            std::string::npos)
      << r.err;
}

// SSL_CERT_DIR adds a hashed directory to the trust store: a server whose
// CA is in it is reached; one whose CA is not is refused before any request.
TEST_F(PlatformClient, SslCertDirTrustsItsCertificates) {
  // Both certificates are self-signed for the same address, so the host name matches either way
  // and trust alone decides the outcome.
  const TestCertificate trusted = selfSignedCertificate({"127.0.0.1"});
  const TestCertificate other = selfSignedCertificate({"127.0.0.1"});
  addToHashedDirectory(home() / "trusted", trusted.certPem);
  addToHashedDirectory(home() / "other", other.certPem);
  // The front presents the first certificate and is given the plain server's port, so requests
  // that pass TLS end up at `server`, where they can be counted.
  TlsFront front(trusted.certPem, trusted.keyPem, server.port());
  env["VANTOREL_BASE_URL"] = front.url();
  server.stub("GET", "/api/tenant/v3/t1/detail").reply(200, R"({"status":0,"data":{"id":1}})");

  env["SSL_CERT_DIR"] = (home() / "trusted").string();
  auto ok = run({"tenant", "detail"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\n  \"data\": {\n    \"id\": 1\n  },\n  \"success\": true\n}\n");

  // The directory exists and holds a valid certificate, just not the one presented, which sets
  // this refusal apart from one caused by an empty store.
  env["SSL_CERT_DIR"] = (home() / "other").string();
  auto refused = run({"tenant", "detail"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("level=error msg=请求失败: Get \"" + front.url() + "/api/tenant/v3/t1/detail\": "),
            std::string::npos)
      << refused.err;
  // The single request is that of the first run; the refused one failed in the handshake, before
  // any HTTP was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PlatformClient, TenantAndRegistryEndpoints) {
  struct Case {
    std::vector<std::string> args;
    std::string method, path;
  };
  // `info` and `robot-account` are second names and must reach the same paths as `detail` and
  // `account`. `tenant list` has no tenant in its path, and its surplus argument must not cause an
  // error.
  const std::vector<Case> cases{
      {{"tenant", "detail"}, "GET", "/api/tenant/v3/t1/detail"},
      {{"tenant", "list", "extra-arg-ignored"}, "GET", "/api/tenant/v3/base/list"},
      {{"registry", "create"}, "POST", "/api/tenant/t1/harbor/create"},
      {{"registry", "detail"}, "GET", "/api/tenant/t1/harbor/detail"},
      {{"registry", "info"}, "GET", "/api/tenant/t1/harbor/detail"},
      {{"registry", "account"}, "GET", "/api/tenant/t1/harbor/robot-account"},
      {{"registry", "robot-account"}, "GET", "/api/tenant/t1/harbor/robot-account"},
  };
  for (const auto& c : cases) {
    server.stub(c.method, c.path).reply(200, R"({"status":0,"data":{"ok":true}})");
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.path << r.err;
    EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"ok\": true\n  },\n  \"success\": true\n}\n");
  }
  // Filtering by method and path picks the one POST out of the requests the loop has made.
  auto create = server.requests("POST", "/api/tenant/t1/harbor/create");
  ASSERT_EQ(create.size(), 1u);
  // The command has nothing to send, yet the body must be an empty JSON object rather than no
  // body, with the matching content type.
  EXPECT_EQ(create[0].body, "{}");
  EXPECT_EQ(create[0].header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace vantorel::testing
