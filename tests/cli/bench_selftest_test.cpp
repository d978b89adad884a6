// Checks of the test bench itself: the fake server and the process runner
// that every black-box test relies on.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"
#include "support/http.hpp"

namespace vantorel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

/// Collects the failures `body` reports instead of failing this test.
template <class F>
std::vector<std::string> failuresOf(F&& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    // Whatever body creates is also destroyed while the reporter is active, so failures raised by
    // destructors are caught too. The enclosing block then restores normal reporting before the
    // results are read.
    body();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.emplace_back(results.GetTestPartResult(i).message());
  return messages;
}

// Covers the stub order, the default reply type, and how a recorded request exposes its raw and
// decoded parts.
TEST(FakeServer, AnswersFromStubsInOrderAndRecordsRequests) {
  FakeServer server;
  // The first matching stub with uses left answers. Request a takes this one; b has page=2 and
  // falls through to the next; c would match here, but the single use is gone, so it takes the
  // second use of the next stub.
  server.stub("GET", "/api/items").withQuery({{"page", "1"}}).reply(200, R"({"first":true})");
  // Exactly two uses, for b and c. One more or one fewer would be reported as a failure by the
  // server.
  server.stub("GET", "/api/items").times(2).reply(200, R"({"any":true})");
  server.stub("POST", "/api/items").reply(201, "created", "text/plain");

  http::ClientOptions options;
  options.defaultHeaders = {{"Authorization", "Bearer tok"}};
  http::HttpClient client(options);
  const std::string items = server.url() + "/api/items";
  auto a = client.get(items, {{"page", "1"}});
  auto b = client.get(items, {{"page", "2"}, {"q", "a b"}});
  auto c = client.get(items, {{"page", "1"}});  // the page=1 stub is used up
  auto d = client.postForm(items, {{"title", "C++ & Go"}, {"n", "2"}});
  // Fatal, because the lines below dereference all four results.
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->body, R"({"first":true})");
  EXPECT_EQ(a->header("Content-Type"), "application/json");
  EXPECT_EQ(b->body, R"({"any":true})");
  EXPECT_EQ(c->body, R"({"any":true})");
  EXPECT_EQ(d->status, 201);
  EXPECT_EQ(d->header("Content-Type"), "text/plain");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  // The space in "a b" travels as a plus sign. describe() and rawQuery keep that form, while query
  // holds the decoded value.
  EXPECT_EQ(seen[1].describe(), "GET /api/items?page=2&q=a+b");
  EXPECT_EQ(seen[1].rawQuery, "page=2&q=a+b");
  EXPECT_EQ(seen[1].query, (std::map<std::string, std::string>{{"page", "2"}, {"q", "a b"}}));
  // Looked up in lower case although it was sent capitalised: header names match without regard to
  // case.
  EXPECT_THAT(seen[1].header("authorization"), Optional(std::string("Bearer tok")));
  // An absent header is nullopt, which keeps it apart from a header with an empty value.
  EXPECT_EQ(seen[1].header("X-Absent"), std::nullopt);
  EXPECT_EQ(seen[3].method, "POST");
  // The plus signs and the ampersand have to be escaped by the client and restored here; otherwise
  // the title would lose its pluses or break into two fields.
  EXPECT_EQ(seen[3].form(), (std::map<std::string, std::string>{{"n", "2"}, {"title", "C++ & Go"}}));
  EXPECT_EQ(server.requests("POST", "/api/items").size(), 1u);
}

// Drives a server into four different failures inside failuresOf and compares the messages, so the
// failures provoked on purpose do not fail this test.
TEST(FakeServer, ReportsUnexpectedRequestsAndUnusedStubsOnce) {
  std::vector<std::string> failures = failuresOf([] {
    FakeServer server;
    // Used once as expected, then requested again below, so the report should say that a matching
    // stub existed but was spent.
    server.stub("GET", "/used-up").reply(200, "{}");
    server.stub("GET", "/never").reply(200, "{}");
    // Only one of the two expected uses is made, which must be reported differently from a stub
    // that was never used.
    server.stub("DELETE", "/twice").times(2).reply(204, "", "");
    http::HttpClient client;
    EXPECT_EQ(client.get(server.url() + "/used-up")->status, 200);
    auto extra = client.get(server.url() + "/used-up");
    // 599 is the fake server's answer to a request without a matching stub; the body carries the
    // reason, so it also shows up in the client's output.
    EXPECT_EQ(extra->status, 599);
    EXPECT_THAT(extra->body, HasSubstr("no stub matches GET /used-up"));
    EXPECT_EQ(client.get(server.url() + "/nobody", {{"x", "1"}})->status, 599);
    http::Request del;
    del.method = "DELETE";
    del.url = server.url() + "/twice";
    EXPECT_EQ(client.send(del)->status, 204);
    // Reports the problems now. The server is destroyed when the lambda returns, still under the
    // intercepting reporter, so a repeated report would add entries to the list.
    server.verify();
    // The destructor must not report the same problems a second time.
  });
  // The matcher demands exactly these four messages in whatever order, so a duplicate from the
  // destructor would fail it.
  EXPECT_THAT(failures, UnorderedElementsAre(HasSubstr("unexpected request GET /used-up (a stub for GET /used-up was "
                                                       "already used 1 time(s))"),
                                             HasSubstr("unexpected request GET /nobody?x=1"),
                                             HasSubstr("stub GET /never used 0 of 1 time(s) (never used)"),
                                             HasSubstr("stub DELETE /twice used 1 of 2 time(s)")));
}

TEST(FakeServer, KeepsMultipartBodiesRawAndSplitsThem) {
  FakeServer server;
  server.stub("POST", "/upload").reply(200, "{}");
  http::HttpClient client;
  // The explicit length is needed because the text holds a zero byte, where construction from a
  // plain literal would stop after "PNG". The count is 3 + 1 + 2 + 2 = 8. The closing "\r\n--"
  // looks like the start of a part delimiter and must stay data.
  const std::string bytes("PNG\0\r\n--", 8);
  // Each part gives name, value, file name and content type. An empty file name makes an ordinary
  // field.
  auto r = client.postMultipart(server.url() + "/upload", {
                                                              {"title", "第一课", "", ""},
                                                              {"cover", bytes, "a \"b\".png", "image/png"},
                                                              {"raw", "x", "r.bin", ""},
                                                          });
  ASSERT_TRUE(r) << r.error().text;
  // at() throws if no request was recorded, where an index would be undefined behaviour.
  auto seen = server.requests().at(0);
  EXPECT_THAT(seen.body, HasSubstr("name=\"title\""));
  auto fields = seen.multipart();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "title");
  EXPECT_EQ(fields[0].value, "第一课");
  EXPECT_EQ(fields[0].fileName, "");
  // A missing content type is nullopt, while a missing file name reads as an empty string.
  EXPECT_EQ(fields[0].contentType, std::nullopt);
  // ElementsAre also proves that the plain field carries no second header.
  EXPECT_THAT(fields[0].headers, ElementsAre(std::pair<std::string, std::string>(
                                     "Content-Disposition", "form-data; name=\"title\"")));
  EXPECT_EQ(fields[1].name, "cover");
  EXPECT_EQ(fields[1].value, bytes);
  // Quotes inside a file name must survive the trip through the quoted header parameter.
  EXPECT_EQ(fields[1].fileName, "a \"b\".png");
  EXPECT_EQ(fields[1].contentType, "image/png");
  EXPECT_EQ(fields[2].fileName, "r.bin");
}

TEST(FakeServer, WildcardStubTakesAnyMethodAndPath) {
  FakeServer server;
  // The handler builds its reply from the request. Returning the body size as the ETag shows that
  // the whole upload had arrived when the handler ran.
  server.stub("*", "*").respond([](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_header("ETag", "\"" + std::to_string(req.body.size()) + "\"");
  });
  http::HttpClient client;
  std::size_t offset = 0;
  // The body is pulled from the callback in chunks, and the total is announced separately as the
  // last argument.
  auto r = client.put(server.url() + "/bucket/key%20one?X-Sig=abc", {{"Content-Type", "video/mp4"}},
                      [&](char* buf, std::size_t size) -> Result<std::size_t> {
                        // Never hands out more than what remains of the 200000 bytes. With a
                        // buffer of 65536, three full chunks make 196608 and the fourth is 3392;
                        // after that the result is 0.
                        std::size_t n = std::min<std::size_t>(size, 200000 - offset);
                        std::fill_n(buf, n, 'v');
                        offset += n;
                        return n;
                      },
                      200000);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->header("ETag"), "\"200000\"");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  // The path keeps its percent escapes as sent, so a test can check the encoding itself.
  EXPECT_EQ(seen.path, "/bucket/key%20one");
  EXPECT_EQ(seen.query.at("X-Sig"), "abc");
  EXPECT_EQ(seen.body, std::string(200000, 'v'));
}

TEST(FakeServer, StalledStubLeavesTheTimeoutToTheClient) {
  FakeServer server;
  // The stub takes the request but sends no answer, so the call can end only through the client's
  // own limit of 200 ms.
  server.stub("GET", "/slow").stall();
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(200);
  http::HttpClient client(options);
  auto r = client.get(server.url() + "/slow");
  // A timeout is an error result without a response, not a response with an error status.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("Timeout"));
}

TEST(BodyParsers, FormAndMultipart) {
  // Plus becomes a space and %2B%26 becomes "+&". A name without an equals sign gets an empty
  // value, "=e" gets an empty name, and the invalid escape %zz stays as it is. The first of two
  // equal names wins, so "second" is dropped, and the empty pieces between ampersands are skipped.
  EXPECT_EQ(parseForm("b=x+y&a=%2B%26&c&=e&bad=%zz&a=second&&"),
            (std::map<std::string, std::string>{{"", "e"}, {"a", "+&"}, {"b", "x y"}, {"bad", "%zz"}, {"c", ""}}));

  // The text before the first delimiter is ignored. The first name holds two backslashes on the
  // wire, an escaped single one. The second part's name is unquoted, and its data contains a line
  // that begins with the delimiter but goes on with "not", so it must not end the part.
  const std::string body =
      "preamble\r\n--XY\r\nContent-Disposition: form-data; name=\"a\\\\b\"\r\n\r\nv1\r\n"
      "--XY\r\nContent-Disposition: form-data; name=f; filename=\"x.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "line\r\n--XYnot\r\n--XY--\r\n";
  auto fields = parseMultipart(body, "multipart/form-data; boundary=\"XY\"");
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0].name, "a\\b");
  EXPECT_EQ((*fields)[0].value, "v1");
  EXPECT_EQ((*fields)[1].name, "f");
  EXPECT_EQ((*fields)[1].fileName, "x.txt");
  EXPECT_EQ((*fields)[1].value, "line\r\n--XYnot");

  // The same body under another content type is not parsed at all.
  EXPECT_EQ(parseMultipart(body, "application/json"), std::nullopt);
  // Without the closing delimiter the whole result is nullopt, not the part read so far, so a
  // truncated upload cannot pass for a complete one.
  EXPECT_EQ(parseMultipart("--XY\r\nContent-Disposition: form-data; name=a\r\n\r\nunterminated",
                           "multipart/form-data; boundary=XY"),
            std::nullopt);
}

// ---- process runner ----------------------------------------------------

ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
  // Replaces whatever environment the caller put in the options; they are passed by value, so the
  // caller's copy stays unchanged.
  options.env = {"PATH=/usr/bin:/bin"};
  return runProcess("/bin/sh", {"-c", script}, options);
}

TEST(RunProcess, ReportsExitStatusSignalStdinAndCwd) {
  auto exited = sh("echo out; echo err >&2; exit 3");
  // An ordinary exit gives its code; death by a signal gives the negative signal number, as the
  // two kills below show.
  EXPECT_EQ(exited.status, 3);
  EXPECT_EQ(exited.out, "out\n");
  EXPECT_EQ(exited.err, "err\n");
  EXPECT_FALSE(exited.timedOut);

  // $$ is the shell's own process id, so the direct child dies of the signal: SIGTERM is 15, hence
  // -15.
  EXPECT_EQ(sh("kill -TERM $$").status, -15);
  // SIGPIPE is back to its default in the child even though the runner
  // ignores it in the test process (a shell cannot undo an inherited
  // SIG_IGN, so the kill would do nothing).
  EXPECT_EQ(sh("kill -PIPE $$").status, -13);

  ProcessOptions withInput;
  withInput.stdinText = "line one\nline two";
  EXPECT_EQ(sh("cat", withInput).out, "line one\nline two");
  EXPECT_EQ(sh("cat").out, "");  // stdin at end of file, not inherited

  ProcessOptions inRoot;
  inRoot.cwd = "/";
  EXPECT_EQ(sh("pwd", inRoot).out, "/\n");

  // A program that cannot be started is reported in spawnError, so it is not mistaken for one that
  // ran and failed.
  auto missing = runProcess("/nonexistent/vantorel-cli", {});
  EXPECT_THAT(missing.spawnError, HasSubstr("No such file"));
}

TEST(RunProcess, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  // stdout first, then stderr: a runner that read stdout to its end before
  // touching stderr would block forever on the full stderr pipe.
  auto r = sh("head -c 3000000 /dev/zero | tr '\\000' a; head -c 3000000 /dev/zero | tr '\\000' b >&2");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(3000000, 'a'));
  EXPECT_EQ(r.err, std::string(3000000, 'b'));

  // cat writes while it is still reading. A runner that sent all its input before reading would
  // fill both pipes, and the two processes would wait for each other.
  ProcessOptions big;
  big.stdinText = std::string(3000000, 'i');
  auto echoed = sh("cat; cat /dev/null >&2", big);
  EXPECT_EQ(echoed.out.size(), 3000000u);
  EXPECT_EQ(echoed.out, *big.stdinText);

  // A child that never reads its input must not take the runner down.
  auto ignoring = sh("exit 0", big);
  // The write to the closed pipe fails half-way, and the runner must still report the child's own
  // exit status.
  EXPECT_EQ(ignoring.status, 0);
}

TEST(RunProcess, KillsAProcessThatOutlivesItsTimeout) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(300);
  // A steady clock, so a change of the system time cannot distort the measurement.
  auto start = std::chrono::steady_clock::now();
  // The sleep is a grandchild holding stdout open; only killing the whole
  // group ends the run.
  auto r = sh("echo started; sleep 30", options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, -9);
  // Output that arrived before the kill is kept.
  EXPECT_EQ(r.out, "started\n");
  // Generous against the 300 ms limit, yet well below the 30 seconds of the sleep, so a runner
  // that waited for the sleep fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Both output pipes reach their end at once while the child lives on. A runner that stopped
  // watching the clock at end of output would sit out the sleep.
  auto closed = sh("exec >&- 2>&-; sleep 30", options);
  EXPECT_TRUE(closed.timedOut);
  EXPECT_EQ(closed.status, -9);
}

// ---- CliTest fixture -------------------------------------------------------

class CliTestSelfTest : public CliTest {
 protected:
  // Set in the constructor, so each test of this fixture hands its arguments to the shell instead
  // of the program under test.
  CliTestSelfTest() { program = "/bin/sh"; }
};

TEST_F(CliTestSelfTest, ChildSeesOnlyTheCleanEnvironment) {
  // Put into the test process itself to see whether it reaches the child. It is removed right
  // after the run, ahead of the fatal check that could leave the test early.
  ASSERT_EQ(::setenv("VANTOREL_TOKEN", "must-not-leak", 1), 0);
  env["VANTOREL_BASE_URL"] = "http://127.0.0.1:9";
  auto r = run({"-c", "env"});
  ::unsetenv("VANTOREL_TOKEN");
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> vars;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first equals sign, since values may contain more. For a line without one, npos
    // + 1 wraps to 0 and the whole line becomes both name and value, which the list of allowed
    // names then rejects.
    auto eq = line.find('=');
    vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(vars["HOME"], home().string());
  EXPECT_EQ(vars["XDG_CONFIG_HOME"], (home() / ".config").string());
  EXPECT_EQ(vars["VANTOREL_BASE_URL"], "http://127.0.0.1:9");
  // count, because the index operator would insert the missing name and make the loop below fail.
  EXPECT_EQ(vars.count("VANTOREL_TOKEN"), 0u);
  // The shell itself adds PWD (and possibly SHLVL and _); nothing else of
  // the test process's environment may show up.
  const std::set<std::string> allowed = {"PATH",         "HOME",         "XDG_CONFIG_HOME", "VANTOREL_BASE_URL",
                                         "PWD",          "SHLVL",        "_",               "ASAN_OPTIONS",
                                         "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
  for (const auto& [name, value] : vars) EXPECT_TRUE(allowed.contains(name)) << name << "=" << value;
}

TEST_F(CliTestSelfTest, RunPassesStdinAndCwdAndWriteConfigWritesCredentials) {
  // The quote inside the token checks that writeConfig escapes its values; pasted in unescaped, it
  // would break the JSON.
  writeConfig("jwt\"tok", "t1");
  std::ifstream file(configPath());
  auto config = nlohmann::json::parse(file);
  // Compared as parsed values, so spacing and member order do not matter here.
  EXPECT_EQ(config, (nlohmann::json{{"jwt_token", "jwt\"tok"}, {"tenant_uuid", "t1"}}));
  EXPECT_EQ(configPath(), home() / ".config" / "vantorel" / "config.json");

  RunOptions options;
  options.stdinText = "y\n";
  options.cwd = home();
  // pwd -P prints the path with links resolved, so the expected path is made canonical as well;
  // the home may lie behind a link.
  auto r = run({"-c", "read answer; echo \"$answer $(pwd -P)\""}, options);
  EXPECT_EQ(r.out, "y " + std::filesystem::canonical(home()).string() + "\n");
}

TEST(CliTestFixture, RemovesItsHomeAfterwards) {
  // A fixture is abstract until TestBody is defined. The empty body lets the test create and
  // destroy one by hand, and the using declaration makes home() callable from outside.
  struct Probe : CliTest {
    void TestBody() override {}
    using CliTest::home;
  };
  // Declared outside the block, so the path outlives the probe that owned the directory.
  std::filesystem::path dir;
  {
    Probe probe;
    dir = probe.home();
    ASSERT_TRUE(std::filesystem::is_directory(dir / ".config"));
    // With a file inside, the removal has to be recursive to succeed.
    std::ofstream(dir / "file") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace vantorel::testing
