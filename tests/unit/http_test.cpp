#include "support/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace vantorel::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

/// What the server saw of the last request.
struct Seen {
  std::string method, target, body;
  httplib::Headers headers;
  httplib::MultipartFormDataMap files;
  int remotePort = -1;
};

/// An in-process cpp-httplib server on a free loopback port; every handler
/// records the request. Handlers that stall wait on `release_` so the server
/// can always stop promptly at the end of a test.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard guard(mutex_);
      seen_ = Seen{req.method, req.target, req.body, req.headers, req.files, req.remote_port};
    };
    auto echo = [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("X-Echo", "yes");
      res.set_content(req.body, "text/plain");
    };
    server_.Get("/echo", echo).Post("/echo", echo).Put("/echo", echo).Delete("/echo", echo);
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2000, 'x'), "text/plain");
    });
    server_.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string piece(700, 'y');
        for (int i = 0; i < 3; ++i) sink.write(piece.data(), piece.size());
        sink.done();
        return true;
      });
    });
    server_.Get("/old", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Hop", "first");
      res.set_redirect("/echo?moved=1");
    });
    server_.Get(R"(/raw/.*)", echo).Put(R"(/raw/.*)", echo);
    server_.Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:1/gone?sig=secret");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error":"no"})", "application/json");
    });
    server_.set_keep_alive_max_count(1000);
    // Without it the server's split header/body writes meet the client's
    // delayed ACK and every request takes 40 ms.
    server_.set_tcp_nodelay(true);

    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it.
    while (!server_.is_running()) std::this_thread::yield();
  }

  void TearDown() override {
    {
      std::lock_guard guard(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  Seen seen() {
    std::lock_guard guard(mutex_);
    return seen_;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  Seen seen_;
};

std::string headerOf(const Seen& s, const std::string& name) {
  auto it = s.headers.find(name);
  return it == s.headers.end() ? std::string("<absent>") : it->second;
}

TEST(WithQuery, EncodesLikeGoUrlValues) {
  struct Case {
    std::string url;
    Params query;
    std::string want;
  };
  const Case cases[] = {
      {"http://h/p", {}, "http://h/p"},
      {"http://h/p", {{"b", "2"}, {"a", "1"}, {"B", "0"}}, "http://h/p?B=0&a=1&b=2"},
      {"http://h/p", {{"q", "a b&c=d/e?+%"}}, "http://h/p?q=a+b%26c%3Dd%2Fe%3F%2B%25"},
      {"http://h/p", {{"k", "-_.~AZaz09"}}, "http://h/p?k=-_.~AZaz09"},
      {"http://h/p", {{"name", "课程"}}, "http://h/p?name=%E8%AF%BE%E7%A8%8B"},
      {"http://h/p", {{"e", ""}}, "http://h/p?e="},
      {"http://h/p?x=1", {{"y", "2"}}, "http://h/p?x=1&y=2"},
      {"http://h/p?", {{"y", "2"}}, "http://h/p?y=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(withQuery(c.url, c.query), c.want) << c.url;
}

TEST(EscapeUnsafeUrlBytes, EscapesWhatAUrlCannotHoldAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/a%20b/%2F?x=%41", "http://h/a%20b/%2F?x=%41"},
      {"http://h/課", "http://h/%E8%AA%B2"},
      {"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"http://h/a\tb\x7f", "http://h/a%09b%7F"},
      {"http://h/p?q=a b&r=!$'()*", "http://h/p?q=a%20b&r=!$'()*"},
      {"http://h/a/../b/./c", "http://h/a/../b/./c"},
      {"http://us er@h", "http://us er@h"},
      {"http://u:p w@h/x y", "http://u:p w@h/x%20y"},
      {"/p?u=http://h/a b", "/p?u=http://h/a%20b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeUnsafeUrlBytes(in), want) << in;
}

TEST_F(HttpClientTest, PathsGoOutAsGivenWithUnsafeBytesEscaped) {
  HttpClient client;
  auto r = client.get(url("/raw/a/../b/./c d%2F"), {{"k", "v"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(seen().target, "/raw/a/../b/./c%20d%2F?k=v");
}

TEST_F(HttpClientTest, QueriesCanBeHiddenFromErrorsBeforeAndAfterRedirects) {
  ClientOptions options;
  options.hideQueryInErrors = true;
  HttpClient client(options);
  auto direct = client.get("http://user:pw@127.0.0.1:1/x?sig=secret");
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error().text, StartsWith("Get \"http://user:***@127.0.0.1:1/x\": "));
  auto moved = client.get(url("/away?sig=first"));
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().text, StartsWith("Get \"http://127.0.0.1:1/gone\": "));
  EXPECT_THAT(direct.error().text + moved.error().text, ::testing::Not(HasSubstr("secret")));
  // Off by default: the address is shown whole.
  auto shown = HttpClient().get("http://127.0.0.1:1/x?q=1");
  EXPECT_THAT(shown.error().text, StartsWith("Get \"http://127.0.0.1:1/x?q=1\": "));
}

TEST_F(HttpClientTest, GetSendsSortedEscapedQueryAndReturnsResponse) {
  HttpClient client;
  auto r = client.get(url("/echo"), {{"size", "10"}, {"page", "1"}, {"keyword", "c++ 入门"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(seen().method, "GET");
  EXPECT_EQ(seen().target, "/echo?keyword=c%2B%2B+%E5%85%A5%E9%97%A8&page=1&size=10");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("x-echo"), "yes");
  EXPECT_EQ(r->header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(r->header("X-Nope"), std::nullopt);
}

TEST_F(HttpClientTest, HttpErrorStatusIsAResponseNotAnError) {
  HttpClient client;
  auto r = client.get(url("/missing"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"no"})");
}

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsOnlyFinalHeaders) {
  HttpClient client;
  auto r = client.get(url("/old"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen().target, "/echo?moved=1");
  EXPECT_EQ(r->header("X-Echo"), "yes");
  EXPECT_EQ(r->header("X-Hop"), std::nullopt);
  EXPECT_EQ(r->header("Location"), std::nullopt);
}

TEST_F(HttpClientTest, FormPostEncodesBodyAndEmptyFormHasNoContentType) {
  HttpClient client;
  auto r = client.postForm(url("/echo"), {{"title", "a b"}, {"id", "7&8"}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(seen().body, "id=7%268&title=a+b");
  EXPECT_EQ(headerOf(seen(), "Content-Type"), "application/x-www-form-urlencoded");

  r = client.postForm(url("/echo"), {});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(seen().method, "POST");
  EXPECT_EQ(seen().body, "");
  EXPECT_EQ(headerOf(seen(), "Content-Type"), "<absent>");
  EXPECT_EQ(headerOf(seen(), "Content-Length"), "0");
}

TEST_F(HttpClientTest, JsonPostCarriesBodyAndContentTypeWithoutExpect) {
  HttpClient client;
  // Large enough that a client asking for 100-continue would do so.
  std::string body = R"({"name":")" + std::string(1200000, 'n') + R"("})";
  auto r = client.postJSON(url("/echo"), body);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(seen().body, body);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(headerOf(seen(), "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(seen(), "Expect"), "<absent>");
}

TEST_F(HttpClientTest, GenericSendUsesMethodAndLeavesUnlabelledBodyUntyped) {
  HttpClient client;
  Request req;
  req.method = "DELETE";
  req.url = url("/echo");
  req.query = {{"id", "3"}};
  req.body = R"({"ids":[3]})";
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(seen().method, "DELETE");
  EXPECT_EQ(seen().target, "/echo?id=3");
  EXPECT_EQ(seen().body, R"({"ids":[3]})");
  EXPECT_EQ(headerOf(seen(), "Content-Type"), "<absent>");
}

TEST_F(HttpClientTest, MultipartSendsPlainFieldsAndFileParts) {
  HttpClient client;
  std::string binary("\x00\x01\xff\r\n--x", 8);
  auto r = client.postMultipart(url("/echo"), {
                                                  {"title", "Intro 入门", "", ""},
                                                  {"file", binary, "cover.png", "image/png"},
                                                  {"notes", "plain", "notes.txt", ""},
                                              });
  ASSERT_TRUE(r) << r.error().text;
  const Seen s = seen();
  EXPECT_THAT(headerOf(s, "Content-Type"), StartsWith("multipart/form-data; boundary="));
  ASSERT_EQ(s.files.size(), 3u);
  const auto& title = s.files.find("title")->second;
  EXPECT_EQ(title.content, "Intro 入门");
  EXPECT_EQ(title.filename, "");
  EXPECT_EQ(title.content_type, "");
  const auto& file = s.files.find("file")->second;
  EXPECT_EQ(file.content, binary);
  EXPECT_EQ(file.filename, "cover.png");
  EXPECT_EQ(file.content_type, "image/png");
  const auto& notes = s.files.find("notes")->second;
  EXPECT_EQ(notes.filename, "notes.txt");
  EXPECT_EQ(notes.content, "plain");
}

/// Produces `total` bytes of a repeating pattern in pieces of at most
/// `step`, so the upload crosses many read callbacks.
BodyReader patternReader(std::size_t total, std::size_t step, std::shared_ptr<std::size_t> offset) {
  return [=](char* buf, std::size_t size) -> Result<std::size_t> {
    std::size_t n = std::min({size, step, total - *offset});
    for (std::size_t i = 0; i < n; ++i) buf[i] = char('a' + (*offset + i) % 26);
    *offset += n;
    return n;
  };
}

TEST_F(HttpClientTest, StreamedPutSendsExactLengthWithoutChunking) {
  HttpClient client;
  constexpr std::size_t kTotal = 3 * 1024 * 1024 + 17;
  auto offset = std::make_shared<std::size_t>(0);
  auto r = client.put(url("/echo"), {{"Content-Type", "video/mp4"}}, patternReader(kTotal, 5000, offset), kTotal);
  ASSERT_TRUE(r) << r.error().text;
  const Seen s = seen();
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(headerOf(s, "Content-Length"), std::to_string(kTotal));
  EXPECT_EQ(headerOf(s, "Transfer-Encoding"), "<absent>");
  EXPECT_EQ(headerOf(s, "Expect"), "<absent>");
  EXPECT_EQ(headerOf(s, "Content-Type"), "video/mp4");
  ASSERT_EQ(s.body.size(), kTotal);
  bool same = true;
  for (std::size_t i = 0; i < kTotal && same; ++i) same = s.body[i] == char('a' + i % 26);
  EXPECT_TRUE(same);
}

TEST_F(HttpClientTest, StreamedPutReportsReaderFailures) {
  HttpClient client;
  const std::string target = url("/echo");
  {
    std::size_t calls = 0;
    BodyReader failing = [&](char* buf, std::size_t size) -> Result<std::size_t> {
      if (++calls == 3) return fail("read video.mp4: input/output error");
      std::fill_n(buf, std::min<std::size_t>(size, 1000), 'z');
      return std::min<std::size_t>(size, 1000);
    };
    auto r = client.put(target, {}, failing, 100000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Put \"" + target + "\": read video.mp4: input/output error");
  }
  {
    auto offset = std::make_shared<std::size_t>(0);
    auto r = client.put(target, {}, patternReader(10, 10, offset), 25);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Put \"" + target + "\": http: ContentLength=25 with Body length 10");
  }
  {
    // More bytes than announced (a file that grew) fail as well, counted
    // whole, instead of sending a silently cut body.
    auto offset = std::make_shared<std::size_t>(0);
    auto r = client.put(target, {}, patternReader(10000, 3000, offset), 4000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Put \"" + target + "\": http: ContentLength=4000 with Body length 10000");
  }
}

TEST_F(HttpClientTest, SendsDefaultHeadersThenRequestHeadersAndUserAgent) {
  ClientOptions options;
  options.defaultHeaders = {{"Authorization", "Bearer tok"}, {"X-Tenant", "t1"}};
  HttpClient client(options);
  Request req;
  req.url = url("/echo");
  req.headers = {{"X-Request", "r1"}};
  auto r = client.send(req);
  ASSERT_TRUE(r) << r.error().text;
  const Seen s = seen();
  EXPECT_EQ(headerOf(s, "Authorization"), "Bearer tok");
  EXPECT_EQ(headerOf(s, "X-Tenant"), "t1");
  EXPECT_EQ(headerOf(s, "X-Request"), "r1");
  EXPECT_EQ(headerOf(s, "User-Agent"), "vantorel-cli/" VANTOREL_VERSION);
  // Like Go's transport, the client asks for gzip (and decodes it itself).
  EXPECT_EQ(headerOf(s, "Accept-Encoding"), "gzip");
}

TEST_F(HttpClientTest, HooksRunAroundRequestsThatGotAnAnswer) {
  std::vector<std::string> events;
  ClientOptions options;
  options.beforeRequest = [&](const Request& r) { events.push_back("before " + r.method + " " + r.url); };
  options.afterResponse = [&](const Request& r, const Response& res) {
    events.push_back("after " + r.method + " " + std::to_string(res.status));
  };
  HttpClient client(options);
  ASSERT_TRUE(client.get(url("/missing")));
  ASSERT_FALSE(client.get("http://127.0.0.1:1/x"));
  EXPECT_THAT(events, ::testing::ElementsAre("before GET " + url("/missing"), "after GET 404",
                                             "before GET http://127.0.0.1:1/x"));
}

TEST_F(HttpClientTest, TimeoutFailsWithRecognisableText) {
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(200);
  HttpClient client(options);
  auto start = std::chrono::steady_clock::now();
  auto r = client.get(url("/stall"), {{"a", "1"}});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("Get \"" + url("/stall") + "?a=1\": "));
  EXPECT_THAT(r.error().text, HasSubstr("Timeout"));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, OversizedBodyIsRejectedWithOrWithoutContentLength) {
  ClientOptions options;
  options.maxResponseBytes = 1000;
  HttpClient client(options);
  for (const char* path : {"/big", "/big-chunked"}) {
    auto r = client.get(url(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text, "Get \"" + url(path) + "\": response body exceeds 1000 bytes");
  }
  // A body of exactly the limit still fits.
  options.maxResponseBytes = 2000;
  HttpClient exact(options);
  auto r = exact.get(url("/big"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), 2000u);
}

TEST(HttpClientErrors, ConnectionRefusedReadsLikeGo) {
  HttpClient client;
  struct Case {
    std::string method, op;
  };
  for (const Case& c : {Case{"GET", "Get"}, Case{"POST", "Post"}, Case{"DELETE", "Delete"}, Case{"PATCH", "Patch"}}) {
    Request req;
    req.method = c.method;
    req.url = "http://127.0.0.1:1/x";
    req.query = {{"q", "1"}};
    auto r = client.send(req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, StartsWith(c.op + " \"http://127.0.0.1:1/x?q=1\": Couldn't connect to server: "));
    EXPECT_THAT(r.error().text, HasSubstr("Connection refused"));
  }
}

TEST(HttpClientErrors, PasswordInUrlIsNotRepeated) {
  HttpClient client;
  auto r = client.get("http://user:s3cret@127.0.0.1:1/x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("Get \"http://user:***@127.0.0.1:1/x\": "));
  EXPECT_THAT(r.error().text, ::testing::Not(HasSubstr("s3cret")));
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  HttpClient client;
  std::set<int> ports;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.get(url("/echo")));
    ports.insert(seen().remotePort);
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(HttpClientTest, ConcurrentSendsFromSeveralThreads) {
  std::atomic<int> answered{0};
  ClientOptions options;
  options.afterResponse = [&](const Request&, const Response&) { ++answered; };
  HttpClient client(options);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto r = client.postJSON(url("/echo"), body);
        if (!r) {
          failures[t].push_back(r.error().text);
        } else if (r->body != body) {
          failures[t].push_back("got " + r->body + " for " + body);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_THAT(f, ::testing::IsEmpty());
  EXPECT_EQ(answered.load(), kThreads * kEach);
}

}  // namespace
}  // namespace vantorel::http
