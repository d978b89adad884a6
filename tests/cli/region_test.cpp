// region commands and playground save-image-list against a fake region
// service: multipart fields compared one by one, base64 contents decoded.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"
#include "support/stderr_lines.hpp"

namespace vantorel::testing {
namespace {

using Fields = std::map<std::string, std::string>;

// Fixture that writes no config file: the base URL and token reach each command as flags instead.
// The server belongs to one test, so its request list starts empty.
class Region : public CliTest {
 protected:
  /// Base URL with two trailing slashes: joining must not double them.
  std::string base() const { return server.url() + "//"; }
  // Appends the connection flags to a copy of the arguments. They come last, so a row has to end
  // with a complete flag and value, or with a form such as --save-image=false, or it would swallow
  // --base-url as its value.
  std::vector<std::string> cmd(std::vector<std::string> args, const std::string& token = "vr-tok") const {
    args.insert(args.end(), {"--base-url", base(), "--token", token});
    return args;
  }
  FakeServer server;
};

/// The multipart fields of `req`, checking that every part is a plain field
/// whose only header is its Content-Disposition.
Fields plainFields(const RecordedRequest& req) {
  // rfind with position 0 tests only for a prefix, which leaves the boundary after it free to
  // vary.
  EXPECT_EQ(req.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  Fields fields;
  for (const auto& part : req.multipart()) {
    EXPECT_EQ(part.fileName, "");
    EXPECT_EQ(part.contentType, std::nullopt);
    // Compares the complete header list, so an additional header on a part fails as well as a
    // wrong name.
    EXPECT_EQ(part.headers, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Disposition", "form-data; name=\"" + part.name + "\""}}));
    // A map would silently keep the first of two equal names. The second member of the result of
    // emplace is false in that case, which turns a repeated field into a failure.
    EXPECT_TRUE(fields.emplace(part.name, part.value).second) << "repeated field " << part.name;
  }
  return fields;
}

/// Replaces the value of `field` by its base64 decoding.
Fields decoded(Fields fields, const std::string& field) {
  // Works on its own copy of the map, so the caller still holds the fields as they were sent.
  auto plain = base64::decode(fields[field]);
  EXPECT_TRUE(plain.has_value()) << fields[field];
  // If decoding fails, a marker takes the place of the value, so the later comparison shows a
  // readable difference instead of reading an empty optional.
  fields[field] = plain.value_or("<not base64>");
  return fields;
}

// One row of the region table. The token is both passed on the command line and expected in the
// Authorization header. An empty base64Field means that all fields are compared as sent.
struct RegionCase {
  std::vector<std::string> args;
  std::string token;
  std::string method;
  std::string path;
  std::string rawQuery;
  Fields fields;                ///< expected multipart fields (POST)
  std::string base64Field;      ///< a field compared after decoding
};

// Runs every row against one server without clearing its list, so row n has to be request number n
// + 1.
TEST_F(Region, EachCommandSendsExactlyItsRequest) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a command reads it.
  std::ofstream(home() / "content.json") << R"({"vm":{"cpu":2,"image":"ubuntu"},"id":9007199254740993})";
  // The @ prefix makes --content-json read its value from the file named after it.
  const std::string fromFile = "@" + (home() / "content.json").string();
  // Remote command text is wrapped in a JSON object, with user_id 0 by default, and then
  // base64-encoded. --content-json is parsed and re-encoded, which sorts keys, escapes < and
  // shortens 2.50 to 2.5. --content-base64 is passed on unchecked, so "not even base64!" arrives
  // as it stands. The resource commands send cert even when it is empty, but detect start and
  // save-image-list have no such field. Stop sends save_image=1 by default, and --save-image=false
  // omits the field rather than sending 0. API versions differ by command, so the paths are
  // spelled out in full.
  const RegionCase cases[] = {
      {{"region", "remote-cmd", "execute", "--uuid", "vm-1", "--content", "ls"}, "rc-tok", "POST",
       "/api/v3/virtual-resource/remotecmd", "",
       {{"content", R"({"business_id":"","content":"ls","user_id":0})"}, {"uuid", "vm-1"}}, "content"},
      {{"region", "remote-cmd", "execute", "--uuid", "vm-1", "--content", "cat <a> && echo 中", "--user-id", "42"},
       "rc-tok", "POST", "/api/v3/virtual-resource/remotecmd", "",
       {{"content", R"({"business_id":"","content":"cat \u003ca\u003e \u0026\u0026 echo 中","user_id":42})"},
        {"uuid", "vm-1"}},
       "content"},
      {{"region", "remote-cmd", "status", "--remote-cmd-uuid", "rc-9"}, "rc-tok", "GET",
       "/api/v3/virtual-resource/remotecmd/uuid/rc-9/status", "", {}, ""},
      {{"region", "remote-cmd", "status", "--remote-cmd-uuid", "a/b?c"}, "rc-tok", "GET",
       "/api/v3/virtual-resource/remotecmd/uuid/a%2Fb%3Fc/status", "", {}, ""},
      {{"region", "remote-cmd", "all-status", "--uuid", "vm-1"}, "rc-tok", "POST",
       "/api/v3/virtual-resource/remotecmd/all/status", "", {{"uuid", "vm-1"}}, ""},
      {{"region", "resource", "create", "--content-base64", "not even base64!"}, "vr-tok", "POST",
       "/api/v4/virtual-resource/create", "", {{"content", "not even base64!"}, {"cert", ""}}, ""},
      {{"region", "resource", "status", "--content-json", R"({"b":[1,2.50],"a":"<x>"})", "--cert", "c-1"}, "vr-tok",
       "POST", "/api/v3/virtual-resource/status", "",
       {{"content", R"({"a":"\u003cx\u003e","b":[1,2.5]})"}, {"cert", "c-1"}}, "content"},
      {{"region", "resource", "conn", "--content-json", fromFile, "--cert", "c-2"}, "vr-tok", "POST",
       "/api/v4/virtual-resource/conn", "",
       {{"content", R"({"id":9007199254740993,"vm":{"cpu":2,"image":"ubuntu"}})"}, {"cert", "c-2"}}, "content"},
      {{"region", "resource", "destroy", "--content-base64", "QUJD"}, "vr-tok", "POST",
       "/api/v3/virtual-resource/delete", "", {{"content", "QUJD"}, {"cert", ""}}, ""},
      {{"region", "resource", "stop", "--content-base64", "QUJD", "--cert", "c"}, "vr-tok", "POST",
       "/api/v4/virtual-resource/stop", "", {{"content", "QUJD"}, {"cert", "c"}, {"save_image", "1"}}, ""},
      {{"region", "resource", "stop", "--content-json", "{}", "--save-image=false"}, "vr-tok", "POST",
       "/api/v4/virtual-resource/stop", "", {{"content", "{}"}, {"cert", ""}}, "content"},
      {{"region", "resource", "network", "--content-base64", ""}, "vr-tok", "POST",
       "/api/v4/virtual-resource/network", "", {{"content", ""}, {"cert", ""}}, ""},
      {{"region", "detect", "start", "--content-base64", "ZGV0ZWN0"}, "vr-tok", "POST",
       "/api/v4/virtual-resource/detect", "", {{"content", "ZGV0ZWN0"}}, ""},
      {{"region", "detect", "status", "--detect-uuid", "d 1"}, "vr-tok", "GET",
       "/api/v4/virtual-resource/detect/status", "uuid=d+1", {}, ""},
      {{"playground", "save-image-list", "--save-image-list-url", "api/v4/saved/list", "--content-base64", "UA=="},
       "vr-tok", "POST", "/api/v4/saved/list", "", {{"content", "UA=="}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Success in this service is marked by code 0. The row number in the data ties the printed
    // output to this very answer.
    server.stub(c.method, c.path).reply(200, R"({"code":0,"message":"","data":{"n":)" + std::to_string(n) + "}}");
    auto r = run(cmd(c.args, c.token));  // no credentials file: none needed
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{\n  \"data\": {\n    \"n\": " + std::to_string(n) + "\n  },\n  \"success\": true\n}\n");
    auto seen = server.requests();
    // Guards the back() below, which needs at least one recorded request.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(n + 1));
    const auto& req = seen.back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.rawQuery, c.rawQuery);
    EXPECT_EQ(req.header("Authorization"), c.token);
    EXPECT_EQ(req.header("Request-Src"), "1");
    EXPECT_EQ(req.header("Platform-Id"), "1");
    // The GET rows carry their input in the path or query and must have no body at all; the other
    // rows are read as multipart.
    if (c.method == "GET") {
      EXPECT_EQ(req.body, "");
    } else {
      auto fields = plainFields(req);
      // Only the named field is decoded before the comparison. In the first row, content decodes
      // to the JSON with "content":"ls", while uuid is compared as sent.
      EXPECT_EQ(c.base64Field.empty() ? fields : decoded(fields, c.base64Field), c.fields);
    }
    ++n;
  }
}

// Uses two servers to see which one is called: the base URL names the fixture's server and the
// list URL names the other.
TEST_F(Region, SaveImageListTakesAnAbsoluteURLAsIs) {
  FakeServer other;
  // The answer has no message member, which must not be taken as an error, and an empty list is
  // printed as [].
  other.stub("POST", "/saved").reply(200, R"({"code":0,"data":[]})");
  auto r = run({"playground", "save-image-list", "--base-url", server.url(), "--token", "t", "--content-base64", "UA==",
                "--save-image-list-url", other.url() + "/saved"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"data\": [],\n  \"success\": true\n}\n");
  // Must hold before the first request is indexed below.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(plainFields(other.requests()[0]), (Fields{{"content", "UA=="}}));
  // An absolute URL replaces the base URL completely, so the server given by --base-url hears
  // nothing.
  EXPECT_TRUE(server.requests().empty());
}

// Each row is a complete command except for its content, so the refusal can only come from the
// content flags.
TEST_F(Region, RefusesBadContentBeforeAnyRequest) {
  std::ofstream(home() / "array.json") << "[1]";
  // This file is never created; its path is needed twice in the expected message, once from the
  // command and once from the failed open.
  const std::string missing = (home() / "missing.json").string();
  // Both flags together are a conflict even if one is empty. The content has to be a JSON object,
  // so valid arrays and strings are refused, whether given inline or through a file. The part
  // after the command's own prefix follows the wording of Go's JSON errors and is compared
  // character by character. In {"a":1,} the comma promises another key, so the complaint is about
  // the brace. A file that cannot be opened gets its own message, not the JSON one.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"region", "resource", "create", "--content-json", "{}", "--content-base64", ""},
       "--content-json 和 --content-base64 不能同时指定"},
      {{"region", "resource", "stop", "--cert", "c"}, "必须指定 --content-json 或 --content-base64"},
      {{"region", "resource", "status", "--content-json", "[1]"},
       "--content-json 不是有效的 JSON：json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {{"region", "resource", "conn", "--content-json", "@" + (home() / "array.json").string()},
       "--content-json 不是有效的 JSON：json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {{"region", "resource", "network", "--content-json", "\"s\""},
       "--content-json 不是有效的 JSON：json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {{"region", "resource", "destroy", "--content-json", "{\"a\":1,}"},
       "--content-json 不是有效的 JSON：invalid character '}' looking for beginning of object key string"},
      {{"region", "resource", "create", "--content-json", ""},
       "--content-json 不是有效的 JSON：unexpected end of JSON input"},
      {{"region", "resource", "create", "--content-json", "@" + missing},
       "读取文件 " + missing + " 失败: open " + missing + ": no such file or directory"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run(cmd(args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "level=error msg=" + message + "\n");
  }
  // Called without cmd(), which would add the base URL whose absence is being tested.
  auto noBase = run({"region", "detect", "status", "--token", "t", "--detect-uuid", "d"});
  EXPECT_EQ(noBase.status, 1);
  EXPECT_EQ(noBase.out, "");
  // Covers the rows above as well as the last command, since the list is never cleared.
  EXPECT_TRUE(server.requests().empty());
}

// One answer of the region service and the exact stderr that it must produce.
struct AnswerCase {
  int status;
  std::string body;
  std::string contentType;
  std::string err;  ///< the whole of stderr
};

// Feeds different kinds of failed answers to the same command. Each must give one JSON log entry
// and one plain error line, with nothing on stdout.
TEST_F(Region, RegionFailuresLogOnceAndEndTheRun) {
  // The final line depends on what the answer offers. HTTP 200 with a nonzero code prints [code=1]
  // and the message, and 200 with a body that is not JSON prints [200] and a fixed text. Other
  // statuses print the HTTP status with the message from the JSON, or with the whole body if the
  // message is empty or there is no JSON. The raw body is logged only where no message can be
  // used.
  const AnswerCase cases[] = {
      {200, R"({"code":1,"message":"x","data":{}})", "application/json",
       "{\"code\":1,\"level\":\"error\",\"message\":\"x\",\"msg\":\"region API 请求失败\"}\n"
       "level=error msg=[code=1] x\n"},
      {200, "<html>oops</html>", "text/html",
       "{\"body\":\"\\u003chtml\\u003eoops\\u003c/html\\u003e\",\"level\":\"error\",\"msg\":\"region API 响应解析失败\","
       "\"status_code\":200}\n"
       "level=error msg=[200] 响应格式错误\n"},
      {502, "bad gateway", "text/plain",
       "{\"body\":\"bad gateway\",\"level\":\"error\",\"msg\":\"region API 返回错误\",\"status_code\":502}\n"
       "level=error msg=[502] bad gateway\n"},
      {404, R"({"code":404,"message":"资源不存在"})", "application/json",
       "{\"level\":\"error\",\"message\":\"资源不存在\",\"msg\":\"region API 返回错误\",\"status_code\":404}\n"
       "level=error msg=[404] 资源不存在\n"},
      {404, R"({"code":404,"message":""})", "application/json",
       "{\"body\":\"{\\\"code\\\":404,\\\"message\\\":\\\"\\\"}\",\"level\":\"error\",\"msg\":\"region API 返回错误\","
       "\"status_code\":404}\n"
       "level=error msg=[404] {\"code\":404,\"message\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.stub("POST", "/api/v4/virtual-resource/detect").reply(c.status, c.body, c.contentType);
    auto r = run(cmd({"region", "detect", "start", "--content-base64", "ZA=="}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Comparing all of stderr is what shows that a failure is logged once and not repeated.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Region, UnreachableRegionIsATransportFailure) {
  // Declared outside the block so that the address outlives the server it came from.
  std::string url;
  {
    // Destroyed at the closing brace, so nothing answers at its address when the command runs.
    FakeServer gone;
    url = gone.url();
  }
  auto r = run({"region", "detect", "status", "--base-url", url, "--token", "t", "--detect-uuid", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string target = url + "/api/v4/virtual-resource/detect/status?uuid=d";
  // Only the start is compared, because the reason after the URL comes from the system and may
  // vary. In the JSON entry the quotes around the URL are escaped.
  EXPECT_EQ(r.err.rfind("{\"error\":\"Get \\\"" + target + "\\\": ", 0), 0u) << r.err;
  // Spans the end of the JSON entry and the start of the next line, which proves that the plain
  // error follows directly. Here the quotes around the URL are not escaped.
  EXPECT_NE(r.err.find("\"msg\":\"region API 请求失败\"}\nlevel=error msg=请求失败: Get \"" + target + "\": "),
            std::string::npos)
      << r.err;
}

// Runs the same command without and with tracing, then a failing one, and searches stderr for the
// token each time it is traced.
TEST_F(Region, TraceShowsTheExchangeAndTransportFailuresWithoutTheToken) {
  // Two answers are needed, one for the quiet run and one for the traced run.
  server.stub("POST", "/api/v4/virtual-resource/detect").times(2).reply(200, R"({"code":0,"message":"","data":{}})");
  env["VANTOREL_DEBUG"] = "http";  // not an area that is traced
  auto quiet = run(cmd({"region", "detect", "start", "--content-base64", "ZA=="}, "vr-secret"));
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");

  // The variable holds a comma-separated list: api switches the trace on, and the unknown x beside
  // it does no harm.
  env["VANTOREL_DEBUG"] = "x,api";
  auto r = run(cmd({"region", "detect", "start", "--content-base64", "ZA=="}, "vr-secret"));
  EXPECT_EQ(r.status, 0) << r.err;
  // Tracing may add to stderr only; stdout has to stay the same for programs that read it.
  EXPECT_EQ(r.out, quiet.out);
  EXPECT_EQ(r.err.find("vr-secret"), std::string::npos) << r.err;
  const std::string url = server.url() + "/api/v4/virtual-resource/detect";
  auto entries = jsonLines(r.err);
  // Four entries are expected in a fixed order: the traced request, the client's send and receive
  // entries, then the traced response. The assertion protects the indexing below.
  ASSERT_EQ(entries.size(), 4u) << r.err;
  // The trace's details wrap the client's own entries.
  EXPECT_EQ(entries[0]["msg"], "HTTP 请求");
  EXPECT_EQ(entries[0]["url"], url);
  // The token is masked with ***, while the other two headers are shown as sent.
  EXPECT_EQ(entries[0]["headers"],
            (nlohmann::json{{"Authorization", "***"}, {"Request-Src", "1"}, {"Platform-Id", "1"}}));
  EXPECT_EQ(entries[0]["form"], (nlohmann::json{{"content", "ZA=="}}));
  // Compared as a whole object, so this entry may have no members beyond these four.
  EXPECT_EQ(entries[1], (nlohmann::json{{"level", "debug"}, {"msg", "发送 region API 请求"}, {"method", "POST"},
                                        {"url", url}}));
  EXPECT_EQ(entries[2]["msg"], "收到 region API 响应");
  EXPECT_EQ(entries[3]["msg"], "HTTP 响应");
  EXPECT_EQ(entries[3]["status_code"], 200);
  // The body appears in the trace as parsed JSON, not as a string with escapes.
  EXPECT_EQ(entries[3]["body"], (nlohmann::json{{"code", 0}, {"message", ""}, {"data", nlohmann::json::object()}}));

  std::string gone;
  {
    // Closed at the end of the block to get an address without a listener. VANTOREL_DEBUG is still
    // set, so the failing run is traced too.
    FakeServer closed;
    gone = closed.url();
  }
  auto failed = run({"region", "detect", "status", "--base-url", gone, "--token", "vr-secret", "--detect-uuid", "d"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.find("vr-secret"), std::string::npos) << failed.err;
  auto lines = jsonLines(failed.err, true);
  // The four entries do not include the plain error line that ends this output. The last two are
  // the traced failure and the client's own entry for it.
  ASSERT_EQ(lines.size(), 4u) << failed.err;
  EXPECT_EQ(lines[2]["msg"], "HTTP 请求失败");
  EXPECT_EQ(lines[2]["url"], gone + "/api/v4/virtual-resource/detect/status?uuid=d");
  // Only the type is checked, because the time taken differs from run to run.
  EXPECT_TRUE(lines[2]["duration_ms"].is_number_integer());
  EXPECT_NE(lines[2]["error"].get<std::string>().find("Get \""), std::string::npos);
  EXPECT_EQ(lines[3]["msg"], "region API 请求失败");
  // After the JSON entries, stderr must still hold the plain error line and end with a newline.
  EXPECT_TRUE(failed.err.ends_with("\n") && failed.err.find("\nlevel=error msg=请求失败: Get ") != std::string::npos)
      << failed.err;
}

}  // namespace
}  // namespace vantorel::testing
