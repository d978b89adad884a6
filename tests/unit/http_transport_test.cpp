// The HTTP client's transport rules, as Go's client has them: proxies from
// the environment, redirects, gzip, kept-alive connections a server closed,
// and answers from misbehaving peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "support/fake_proxy.hpp"
#include "support/fake_server.hpp"
#include "support/http.hpp"
#include "support/test_tls.hpp"
#include "support/tls_front.hpp"

namespace vantorel::http {
namespace {

using testing::FakeProxy;
using testing::FakeServer;
using testing::TempFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

/// Clears every proxy and CA variable for the length of a test and
/// restores them afterwards.
class HttpTransport : public ::testing::Test {
 protected:
  HttpTransport() {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  ~HttpTransport() override {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void clear() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

/// A loopback server that plays one script per accepted connection, one
/// connection after the other, for answers no real server would give.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedPeer(std::vector<Script> scripts) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        script(fd);
        ::close(fd);
        std::lock_guard lock(mutex_);
        ++served_;
      }
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int port() const { return port_; }
  int served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

  /// Reads one request head (and a Content-Length body); empty when the
  /// client closed first.
  static std::string readRequest(int fd) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {};
      data.append(buf, static_cast<std::size_t>(n));
    }
    const auto headEnd = data.find("\r\n\r\n") + 4;
    if (auto at = data.find("Content-Length: "); at != std::string::npos && at < headEnd) {
      const std::size_t want = headEnd + std::stoul(data.substr(at + 16));
      while (data.size() < want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
    }
    return data;
  }
  static void send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  /// Answers each request of the connection with `answer` until the client
  /// closes it.
  static Script answering(std::string answer) {
    return [answer](int fd) {
      while (!readRequest(fd).empty()) send(fd, answer);
    };
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  int served_ = 0;
};

std::string gzipped(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// ---- proxies ----------------------------------------------------------------

TEST_F(HttpTransport, ProxyVariablesAndNoProxyFormsForPlainAddresses) {
  FakeServer server;
  FakeProxy proxy;
  FakeProxy other(FakeProxy::Mode::Refuse);
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
    std::string host;
    bool proxied;
  };
  const std::vector<Case> cases{
      {"upper case", {{"HTTP_PROXY", "http://" + proxy.address()}}, "api.invalid", true},
      {"lower case", {{"http_proxy", proxy.address()}}, "api.invalid", true},
      {"upper case first", {{"HTTP_PROXY", proxy.address()}, {"http_proxy", other.address()}}, "api.invalid", true},
      {"https variable is not for http", {{"HTTPS_PROXY", proxy.address()}}, "api.invalid", false},
      {"no_proxy names the host", {{"HTTP_PROXY", proxy.address()}, {"no_proxy", "api.invalid"}}, "api.invalid", false},
      {"a domain covers its subdomains", {{"HTTP_PROXY", proxy.address()}, {"NO_PROXY", "invalid"}}, "api.invalid", false},
      {"a leading dot too", {{"HTTP_PROXY", proxy.address()}, {"NO_PROXY", ".invalid"}}, "api.invalid", false},
      {"with the port", {{"HTTP_PROXY", proxy.address()}, {"NO_PROXY", "api.invalid:" + port}}, "api.invalid", false},
      {"another port", {{"HTTP_PROXY", proxy.address()}, {"NO_PROXY", "api.invalid:1"}}, "api.invalid", true},
      {"star", {{"HTTP_PROXY", proxy.address()}, {"NO_PROXY", "*"}}, "api.invalid", false},
      {"loopback never", {{"HTTP_PROXY", proxy.address()}}, "127.0.0.1", false},
  };
  const auto reaching = std::count_if(cases.begin(), cases.end(),
                                      [](const Case& c) { return c.proxied || c.host == "127.0.0.1"; });
  server.stub("GET", "/p").times(static_cast<int>(reaching)).reply(200, "ok");
  for (const auto& c : cases) {
    clear();
    for (const auto& [name, value] : c.vars) set(name, value);
    const std::size_t before = proxy.requests().size();
    auto r = HttpClient().get("http://" + c.host + ":" + port + "/p");
    const bool viaProxy = proxy.requests().size() > before;
    EXPECT_EQ(viaProxy, c.proxied) << c.name;
    if (c.proxied) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->body, "ok") << c.name;
      EXPECT_EQ(proxy.requests().back().line, "GET http://" + c.host + ":" + port + "/p HTTP/1.1") << c.name;
    } else if (c.host == "127.0.0.1") {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().text, HasSubstr("Could not resolve host: " + c.host)) << c.name;
    }
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpTransport, PlainRequestsCarryTheProxyCredentials) {
  FakeServer server;
  server.stub("POST", "/p").reply(200, "ok");
  FakeProxy proxy;
  set("HTTP_PROXY", "http://alice:s%40cret@" + proxy.address());
  auto r = HttpClient().postJSON("http://api.invalid:" + std::to_string(server.port()) + "/p", "{}");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("proxy-authorization"), "Basic YWxpY2U6c0BjcmV0");
  EXPECT_EQ(server.requests().at(0).body, "{}");
}

TEST_F(HttpTransport, SecureAddressesTunnelThroughTheProxyWithCredentials) {
  const testing::TestCertificate cert = testing::selfSignedCertificate({"api.invalid"});
  TempFile ca(cert.certPem);
  FakeServer server;
  server.stub("GET", "/secure").times(2).reply(200, "tls ok");
  testing::TlsFront front(cert.certPem, cert.keyPem, server.port());
  FakeProxy proxy;
  set("SSL_CERT_FILE", ca.path());
  set("HTTP_PROXY", "http://127.0.0.1:1");  // for plain addresses only
  set("https_proxy", "http://bob:pw@" + proxy.address());
  const std::string url = "https://api.invalid:" + std::to_string(front.port()) + "/secure";
  HttpClient client;
  for (int i = 0; i < 2; ++i) {
    auto r = client.get(url);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "tls ok");
  }
  // The second request rode the same tunnel.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].line, "CONNECT api.invalid:" + std::to_string(front.port()) + " HTTP/1.1");
  EXPECT_EQ(proxy.requests()[0].header("proxy-authorization"), "Basic Ym9iOnB3");
  EXPECT_EQ(server.requests().at(0).header("Proxy-Authorization"), std::nullopt);

  // A proxy that wants other credentials ends the request.
  FakeProxy refusing(FakeProxy::Mode::Refuse);
  set("https_proxy", "http://bob:wrong@" + refusing.address());
  auto refused = HttpClient().get(url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "Get \"" + url + "\": Failure when receiving data from the peer: CONNECT tunnel failed, response 407");
}

TEST_F(HttpTransport, ProxiesThatOpenNoTunnelEndTheRequestWithoutThePassword) {
  FakeProxy refusing(FakeProxy::Mode::Refuse);
  FakeProxy noContent(FakeProxy::Mode::Answer, "HTTP/1.1 204 No Content\r\n\r\n");
  FakeProxy closing(FakeProxy::Mode::CloseAtOnce);
  FakeProxy silent(FakeProxy::Mode::Silent);
  FakeProxy garbage(FakeProxy::Mode::Answer, "SSH-2.0-OpenSSH\r\n\r\n");
  FakeProxy endless(FakeProxy::Mode::Answer, "HTTP/1.1 200 OK\r\n" + std::string(64 * 1024, 'x'));
  FakeProxy eager(FakeProxy::Mode::Answer, "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n");
  std::string unreachable;
  {
    FakeProxy gone;
    unreachable = gone.address();
  }
  const std::string received = "Failure when receiving data from the peer: ";
  struct Case {
    std::string proxy;
    std::string error;  ///< exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {refusing.address(), received + "CONNECT tunnel failed, response 407"},
      // Like Go's client, only 200 opens a tunnel.
      {noContent.address(), received + "CONNECT tunnel failed, response 204"},
      {closing.address(), "Failure when ..."},
      {silent.address(), "Timeout was reached: Connection timed out after ..."},
      {garbage.address(), received + "CONNECT tunnel failed, malformed answer"},
      {endless.address(), received + "the proxy's answer is too long"},
      {eager.address(), received + "unexpected data after the proxy's answer"},
      {unreachable, "Couldn't connect to server: Failed to connect to 127.0.0.1 port " +
                        unreachable.substr(unreachable.find(':') + 1) + " after ..."},
  };
  const std::string url = "https://api.invalid:1/x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    set("HTTPS_PROXY", "http://alice:s3cret@" + c.proxy);
    auto r = HttpClient({.timeout = std::chrono::milliseconds(500)}).get(url);
    ASSERT_FALSE(r);
    const std::string want = "Get \"" + url + "\": " + c.error;
    if (want.ends_with("..."))
      EXPECT_THAT(r.error().text, StartsWith(want.substr(0, want.size() - 3)));
    else
      EXPECT_EQ(r.error().text, want);
    EXPECT_THAT(r.error().text, ::testing::Not(HasSubstr("s3cret")));
  }
}

TEST_F(HttpTransport, TlsChecksTheNameAndTheTrustStore) {
  const testing::TestCertificate cert = testing::selfSignedCertificate({"api.invalid"});
  TempFile ca(cert.certPem);
  FakeServer server;
  testing::TlsFront front(cert.certPem, cert.keyPem, server.port());
  const std::string byAddress = front.url() + "/x";
  auto untrusted = HttpClient().get(byAddress);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text, "Get \"" + byAddress +
                                        "\": SSL peer certificate or SSH remote key was not OK: SSL certificate "
                                        "problem: self-signed certificate");
  set("SSL_CERT_FILE", ca.path());
  auto misnamed = HttpClient().get(byAddress);
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().text, "Get \"" + byAddress +
                                       "\": SSL peer certificate or SSH remote key was not OK: SSL: no alternative "
                                       "certificate subject name matches target host name '127.0.0.1'");
  set("SSL_CERT_FILE", "/nonexistent/ca.pem");
  auto noCa = HttpClient().get(byAddress);
  ASSERT_FALSE(noCa);
  EXPECT_EQ(noCa.error().text, "Get \"" + byAddress +
                                   "\": Problem with the SSL CA cert (path? access rights?): error setting "
                                   "certificate file: /nonexistent/ca.pem");
}

// ---- redirects ----------------------------------------------------------------

TEST_F(HttpTransport, RedirectStatusesDecideMethodAndBody) {
  struct Case {
    int status;
    std::string method, body;  // at the new address
  };
  const Case cases[] = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "{\"a\":1}"},
                        {308, "POST", "{\"a\":1}"}};
  for (const auto& c : cases) {
    FakeServer server;
    server.stub("POST", "/from").respond([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_header("Location", "/to?x=1");
    });
    server.stub(c.method, "/to").reply(200, "moved");
    auto r = HttpClient().postJSON(server.url() + "/from", "{\"a\":1}");
    ASSERT_TRUE(r) << c.status << r.error().text;
    EXPECT_EQ(r->body, "moved");
    const auto to = server.requests().at(1);
    EXPECT_EQ(to.rawQuery, "x=1") << c.status;
    EXPECT_EQ(to.body, c.body) << c.status;
    EXPECT_EQ(to.header("Content-Type"), c.body.empty() ? std::nullopt : std::optional<std::string>("application/json"))
        << c.status;
  }
}

TEST_F(HttpTransport, StreamedBodiesAreNotSentTwice) {
  FakeServer server;
  server.stub("PUT", "/from").respond([](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/to");
  });
  std::string data = "payload";
  auto r = HttpClient().put(server.url() + "/from", {}, [&](char* out, std::size_t size) -> Result<std::size_t> {
    const std::size_t n = std::min(size, data.size());
    std::copy_n(data.data(), n, out);
    data.erase(0, n);
    return n;
  }, 7);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpTransport, AuthorizationStaysWithItsHost) {
  FakeServer server;
  const std::string port = std::to_string(server.port());
  server.stub("GET", "/same").respond([&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/other-host");
  });
  server.stub("GET", "/other-host").respond([&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://localhost:" + port + "/end");
  });
  server.stub("GET", "/end").reply(200, "end");
  ClientOptions options;
  options.defaultHeaders = {{"Authorization", "tok"}, {"X-Other", "kept"}};
  auto r = HttpClient(options).get(server.url() + "/same");
  ASSERT_TRUE(r) << r.error().text;
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].header("Authorization"), "tok");
  EXPECT_EQ(seen[2].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[2].header("X-Other"), "kept");
}

TEST_F(HttpTransport, RedirectLoopEndsAfterTenRedirects) {
  FakeServer server;
  server.stub("GET", "/loop").times(11).respond([](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  auto r = HttpClient().get(server.url() + "/loop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Get \"" + server.url() +
                                "/loop\": Number of redirects hit maximum amount: Maximum (10) redirects followed");
}

// ---- gzip -----------------------------------------------------------------------

TEST_F(HttpTransport, GzipAnswersAreDecodedUnlessTheCallerAskedForAnEncoding) {
  const std::string text = R"({"status":0,"data":")" + std::string(5000, 'z') + "\"}";
  const std::string packed = gzipped(text);
  // A type the fake server does not compress by itself.
  FakeServer server;
  auto gzipAnswer = [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(packed, "application/octet-stream");
  };
  server.stub("GET", "/z").times(2).respond(gzipAnswer);
  server.stub("GET", "/bad").respond([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content("not gzip at all", "application/octet-stream");
  });
  HttpClient client;
  auto r = client.get(server.url() + "/z");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, text);
  EXPECT_EQ(r->header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(r->header("Content-Length"), std::nullopt);
  EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");

  Request own;
  own.url = server.url() + "/z";
  own.headers = {{"Accept-Encoding", "gzip"}};
  auto raw = client.send(own);
  ASSERT_TRUE(raw) << raw.error().text;
  EXPECT_EQ(raw->body, packed);
  EXPECT_EQ(raw->header("Content-Encoding"), "gzip");

  auto bad = client.get(server.url() + "/bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Get \"" + server.url() +
                                  "/bad\": Unrecognized or bad HTTP Content or Transfer-Encoding: Error while "
                                  "processing content unencoding: incorrect header check");
}

TEST_F(HttpTransport, DecodedBodiesKeepTheBodyLimit) {
  const std::string packed = gzipped(std::string(1 << 20, 'a'));  // a small bomb
  FakeServer server;
  server.stub("GET", "/bomb").respond([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(packed, "application/octet-stream");
  });
  ClientOptions options;
  options.maxResponseBytes = 4096;
  auto r = HttpClient(options).get(server.url() + "/bomb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Get \"" + server.url() + "/bomb\": response body exceeds 4096 bytes");
}

// ---- kept-alive connections ----------------------------------------------------

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST_F(HttpTransport, ServerClosingAnIdleConnectionCostsANewOne) {
  ScriptedPeer peer({[](int fd) {
                       ScriptedPeer::readRequest(fd);
                       ScriptedPeer::send(fd, kOk);
                     },
                     ScriptedPeer::answering(kOk)});
  HttpClient client;
  ASSERT_TRUE(client.get(peer.url("/1")));
  while (peer.served() < 1) std::this_thread::yield();
  auto second = client.get(peer.url("/2"));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->body, "ok");
}

TEST_F(HttpTransport, ConnectionClosedUnderARequestIsRetriedOnlyWhenIdempotent) {
  // The server takes the second request on the kept-alive connection and
  // closes it without an answer, as a server timing out an idle connection
  // at that very moment does.
  auto answerOnceThenDrop = [](int fd) {
    ScriptedPeer::readRequest(fd);
    ScriptedPeer::send(fd, kOk);
    ScriptedPeer::readRequest(fd);
  };
  {
    ScriptedPeer peer({answerOnceThenDrop, ScriptedPeer::answering(kOk)});
    HttpClient client;
    ASSERT_TRUE(client.get(peer.url("/1")));
    auto again = client.get(peer.url("/2"));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->body, "ok");
  }
  {
    ScriptedPeer peer({answerOnceThenDrop, ScriptedPeer::answering(kOk)});
    HttpClient client;
    ASSERT_TRUE(client.get(peer.url("/1")));
    auto post = client.postJSON(peer.url("/2"), "{}");
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error().text,
              "Post \"" + peer.url("/2") + "\": Server returned nothing (no headers, no data): Empty reply from server");
  }
}

// ---- misbehaving peers -------------------------------------------------------

TEST_F(HttpTransport, MisbehavingPeersGiveOneRecognisableError) {
  struct Case {
    const char* name;
    std::string answer;  // sent after the request, then the connection closes
    std::string error;
  };
  const std::vector<Case> cases{
      {"nothing", "", "Server returned nothing (no headers, no data): Empty reply from server"},
      {"not http", "hello world\r\n\r\n", "Unsupported protocol: Received HTTP/0.9 when not allowed"},
      {"bad status", "HTTP/1.1 abc\r\n\r\n", "Unsupported protocol: Unsupported HTTP version in response"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
       "Transferred a partial file: transfer closed with 90 bytes remaining to read"},
      {"short chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
       "Transferred a partial file: transfer closed with outstanding read data remaining"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       "Failure when receiving data from the peer: Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc",
       "Weird server reply: Invalid Content-Length: value"},
      {"header without colon", "HTTP/1.1 200 OK\r\nNoColonHere\r\nContent-Length: 2\r\n\r\nok",
       "Weird server reply: Header without colon"},
      {"huge header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(400 << 10, 'a') + "\r\n\r\n", "Out of memory"},
  };
  std::vector<ScriptedPeer::Script> scripts;
  for (const auto& c : cases) {
    scripts.push_back([answer = c.answer](int fd) {
      ScriptedPeer::readRequest(fd);
      ScriptedPeer::send(fd, answer);
    });
  }
  ScriptedPeer peer(scripts);
  HttpClient client;
  for (const auto& c : cases) {
    auto r = client.get(peer.url("/x"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, "Get \"" + peer.url("/x") + "\": " + c.error) << c.name;
  }
}

TEST_F(HttpTransport, AnswersEndingWithTheConnectionAndInterimAnswersAreWhole) {
  ScriptedPeer peer({[](int fd) {
                       ScriptedPeer::readRequest(fd);
                       ScriptedPeer::send(fd, "HTTP/1.0 200 OK\r\n\r\nbody until close");
                     },
                     [](int fd) {
                       ScriptedPeer::readRequest(fd);
                       ScriptedPeer::send(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
                                              "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
                     }});
  HttpClient client;
  auto untilClose = client.get(peer.url("/a"));
  ASSERT_TRUE(untilClose) << untilClose.error().text;
  EXPECT_EQ(untilClose->body, "body until close");
  auto interim = client.get(peer.url("/b"));
  ASSERT_TRUE(interim) << interim.error().text;
  EXPECT_EQ(interim->status, 201);
  EXPECT_EQ(interim->body, "abc");
}

}  // namespace
}  // namespace vantorel::http
