// The WebSocket transport over TLS and through HTTP proxies, against the
// fake messaging server (optionally behind TLS) and the fake CONNECT proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "support/base64.hpp"
#include "support/centrifuge.hpp"
#include "support/fake_centrifuge.hpp"
#include "support/fake_proxy.hpp"
#include "support/test_tls.hpp"
#include "support/websocket.hpp"

namespace vantorel::ws {
namespace {

using testing::FakeCentrifuge;
using testing::FakeProxy;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempFile;
using namespace std::chrono_literals;

/// Sets the variables the transport reads for the length of a test, with
/// every proxy and CA variable cleared first; restores them afterwards.
class TransportEnv : public ::testing::Test {
 protected:
  // Runs before each test body, so proxy or CA settings of the developer's machine cannot change
  // which route a dial takes or which certificates it accepts.
  TransportEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // The value is copied into a string before unsetenv, since the pointer from getenv may not
      // survive the change.
      if (v != nullptr) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  // Everything is cleared first, so a variable that the test set but that did not exist before
  // ends up unset again rather than left behind.
  ~TransportEnv() override {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The final 1 overwrites an existing value, which lets a test switch proxies or CA files between
  // dials.
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  /// Dials, sends a ping command and waits for the server's reply: the
  /// whole path works both ways.
  static void roundTrip(const std::string& url) {
    // These three are declared before the connection because its callback refers to them; locals
    // are destroyed in reverse order, so they outlive it.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> received;
    DialOptions options;
    options.handshakeTimeout = 2s;
    options.onMessage = [&](std::string m) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(m));
      cv.notify_all();
    };
    auto conn = Connection::dial(url, std::move(options));
    // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
    // on.
    ASSERT_TRUE(conn) << conn.error().text;
    ASSERT_TRUE((*conn)->write(R"({"id":1,"params":{}})", 2s));
    std::unique_lock lock(mutex);
    // The predicate also covers a reply that arrived before the wait began, when the notification
    // would already be gone.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !received.empty(); }));
    EXPECT_THAT(received.at(0), StartsWith(R"({"id":1,"result":{"client":"client-)"));
  }

  // Success is turned into the text "connected", so a dial that should have failed shows up as an
  // ordinary mismatch. The short timeout keeps the case of a proxy that says nothing quick.
  static std::string dialError(const std::string& url) {
    DialOptions options;
    options.handshakeTimeout = 500ms;
    auto conn = Connection::dial(url, std::move(options));
    return conn ? std::string("connected") : conn.error().text;
  }

  // Port 0 makes the system pick a free port. The acceptor is closed on return, so nothing listens
  // there and a connect is refused.
  static int freePort() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }

 private:
  // Both spellings of each proxy variable are listed, so neither can leak in from outside. A test
  // that sets another variable must add it here, or it will not be restored.
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The .invalid top-level domain is reserved and does not resolve, so a dial to the default host
// works only if the name is handed to a proxy instead of being looked up locally.
std::string target(const FakeCentrifuge& server, const char* scheme = "ws", const char* host = "ws-target.invalid") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(server.port()) + "/connection/websocket";
}

using WebSocketProxy = TransportEnv;
using WebSocketTls = TransportEnv;

TEST_F(WebSocketProxy, TunnelCarriesTheMessagingProtocolToANameOnlyTheProxyKnows) {
  FakeCentrifuge server({.subscribeTokens = {{"$ch", "sub-jwt"}}});
  FakeProxy proxy;
  // A dial that wrongly used the wss variable for a ws URL would land here and be refused; the
  // empty request list at the end confirms that it did not happen.
  FakeProxy wrongKind(FakeProxy::Mode::Refuse);
  set("HTTP_PROXY", "http://alice:s3cret@" + proxy.address());
  set("HTTPS_PROXY", "http://" + wrongKind.address());  // only for wss://

  centrifuge::Config config;
  config.handshakeTimeout = 2s;
  auto client = centrifuge::Client::create(target(server), config);
  ASSERT_TRUE(client);
  (*client)->onPrivateSub([](centrifuge::Client&, const centrifuge::PrivateSubEvent&) -> Result<std::string> {
    // Must equal the token the server was given for "$ch" above.
    return std::string("sub-jwt");
  });
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> published;
  ASSERT_TRUE((*client)->connect());
  auto sub = (*client)->newSubscription("$ch");
  ASSERT_TRUE(sub);
  (*sub)->onPublish([&](centrifuge::Subscription&, const centrifuge::PublishEvent& e) {
    std::lock_guard lock(mutex);
    published = e.data;
    cv.notify_all();
  });
  ASSERT_TRUE((*sub)->subscribe());
  server.publish("$ch", R"({"n":1})");
  {
    // The inner block releases the lock before disconnect, so a callback that needs the mutex
    // cannot be held up by this thread.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return published.has_value(); }));
    EXPECT_EQ(*published, R"({"n":1})");
  }
  (*client)->disconnect();

  auto requests = proxy.requests();
  // One CONNECT is enough, since handshake, subscription and publication all travel through the
  // same tunnel. The ASSERT also guards the indexing below.
  ASSERT_EQ(requests.size(), 1u);
  const std::string hostPort = "ws-target.invalid:" + std::to_string(server.port());
  EXPECT_EQ(requests[0].line, "CONNECT " + hostPort + " HTTP/1.1");
  EXPECT_EQ(requests[0].header("host"), hostPort);
  // User and password are taken out of the proxy URL and sent as HTTP Basic credentials, the
  // base64 form of "user:password".
  EXPECT_EQ(requests[0].header("proxy-authorization"), "Basic " + base64::encode("alice:s3cret"));
  EXPECT_TRUE(wrongKind.requests().empty());
}

TEST_F(WebSocketProxy, LoopbackTargetsAndNoProxyGoDirect) {
  FakeCentrifuge server;
  // This proxy refuses what it gets, so a successful round trip proves that the connection went
  // direct.
  FakeProxy proxy(FakeProxy::Mode::Refuse);
  set("HTTP_PROXY", "http://" + proxy.address());
  set("NO_PROXY", "ws-target.invalid");
  // Neither host is in NO_PROXY, which names only the made-up target: loopback is bypassed without
  // being listed.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    roundTrip(target(server, "ws", host));
  }
  // Bypassed, the made-up name is looked up here, and fails.
  EXPECT_THAT(dialError(target(server)), StartsWith("dial tcp: lookup ws-target.invalid"));
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(WebSocketProxy, ProxyFailuresAreReportedWithoutThePassword) {
  FakeProxy refusing(FakeProxy::Mode::Refuse);
  // A 2xx status other than 200 does not open the tunnel.
  FakeProxy noContent(FakeProxy::Mode::Answer, "HTTP/1.1 204 No Content\r\n\r\n");
  FakeProxy closing(FakeProxy::Mode::CloseAtOnce);
  FakeProxy silent(FakeProxy::Mode::Silent);
  FakeProxy garbage(FakeProxy::Mode::Answer, "SSH-2.0-OpenSSH\r\n\r\n");
  // The reason phrase echoes the password followed by a tab. Both are altered before being
  // reported: "s3cret" becomes "xxxxx" and the tab becomes "?", giving "no xxxxx?here".
  FakeProxy echoing(FakeProxy::Mode::Answer, "HTTP/1.1 403 no s3cret\there\r\n\r\n");
  // The header never reaches its closing blank line, so reading has to stop at a size limit rather
  // than go on until the timeout.
  FakeProxy endless(FakeProxy::Mode::Answer, "HTTP/1.1 200 OK\r\n" + std::string(64 * 1024, 'x'));
  // Bytes follow the blank line although the client has sent nothing through the tunnel yet, so
  // they cannot be a genuine reply from the target.
  FakeProxy eager(FakeProxy::Mode::Answer, "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n");
  const std::string unreachable = "127.0.0.1:" + std::to_string(freePort());
  struct Case {
    std::string proxy;
    std::string error;  ///< exact, or a prefix when it ends with "..."
  };
  const Case cases[] = {
      {refusing.address(), "proxyconnect tcp: proxy answered HTTP/1.1 407 Proxy Authentication Required"},
      {noContent.address(), "proxyconnect tcp: proxy answered HTTP/1.1 204 No Content"},
      {unreachable, "proxyconnect tcp: dial tcp " + unreachable + ": connect: connection refused"},
      {silent.address(), "proxyconnect tcp: i/o timeout"},
      {closing.address(), "proxyconnect tcp: ..."},
      {garbage.address(), R"(proxyconnect tcp: malformed HTTP response "SSH-2.0-OpenSSH")"},
      {echoing.address(), "proxyconnect tcp: proxy answered HTTP/1.1 403 no xxxxx?here"},
      {endless.address(), "proxyconnect tcp: the proxy's answer is too long"},
      {eager.address(), "proxyconnect tcp: unexpected data after the proxy's answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    set("HTTP_PROXY", "http://alice:s3cret@" + c.proxy);
    auto started = std::chrono::steady_clock::now();
    std::string error = dialError("ws://ws-target.invalid:1/connection/websocket");
    // The 500 ms handshake timeout has to cover the exchange with the proxy too; otherwise the
    // silent one would hang the dial.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Only the closing proxy is matched by prefix: "proxyconnect tcp: ..." loses its three dots
    // and the rest of the error is left open.
    if (c.error.ends_with("..."))
      EXPECT_THAT(error, StartsWith(c.error.substr(0, c.error.size() - 3)));
    else
      EXPECT_EQ(error, c.error);
    EXPECT_THAT(error, Not(HasSubstr("s3cret")));
  }
  // A 407 is not retried: the credentials were already in the first request, so the proxy sees
  // exactly one.
  ASSERT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(refusing.requests()[0].header("proxy-authorization"), "Basic " + base64::encode("alice:s3cret"));

  // Nothing from the URL can smuggle lines into the CONNECT request.
  EXPECT_EQ(dialError("ws://ws-target.invalid\r\nX-Injected: 1:80/"),
            R"(invalid host in URL: "ws-target.invalid\r\nX-Injected: 1:80")");
  set("HTTP_PROXY", "https://alice:s3cret@" + refusing.address());
  // An https proxy is turned down by its scheme, although a proxy does listen at that address.
  EXPECT_EQ(dialError("ws://ws-target.invalid:1/"),
            R"(unsupported proxy scheme "https": only http:// proxies are supported)");
  set("HTTP_PROXY", "http://alice:s3cret@:1");
  // The address has a port but no host. It is quoted back in the error with the password masked.
  EXPECT_EQ(dialError("ws://ws-target.invalid:1/"), R"(invalid proxy address "http://alice:xxxxx@:1": missing host)");
}

// The bare host:port in HTTPS_PROXY, without a scheme, is accepted as an http proxy. Checking the
// certificate against the proxy's address would fail here, so the round trip shows that the name
// in the URL is what gets verified.
TEST_F(WebSocketProxy, SecureTunnelVerifiesTheTargetNotTheProxy) {
  // The certificate names only the target; the proxy is 127.0.0.1.
  auto cert = testing::selfSignedCertificate({"ws-target.invalid"});
  // The self-signed certificate doubles as its own CA. The file object has to live until the dial
  // is over, as the variable holds just its path.
  TempFile ca(cert.certPem);
  FakeCentrifuge server({.tlsCertPem = cert.certPem, .tlsKeyPem = cert.keyPem});
  FakeProxy proxy;
  set("HTTPS_PROXY", proxy.address());
  set("SSL_CERT_FILE", ca.path());
  roundTrip(target(server, "wss"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].line, "CONNECT ws-target.invalid:" + std::to_string(server.port()) + " HTTP/1.1");
}

TEST_F(WebSocketTls, SecureConnectionExchangesMessages) {
  // Covers an IP address and a DNS name, because the certificate is checked against whichever host
  // the URL uses.
  auto cert = testing::selfSignedCertificate({"127.0.0.1", "localhost"});
  TempFile ca(cert.certPem);
  FakeCentrifuge server({.tlsCertPem = cert.certPem, .tlsKeyPem = cert.keyPem});
  set("SSL_CERT_FILE", ca.path());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    roundTrip(target(server, "wss", host));
  }
}

TEST_F(WebSocketTls, UntrustedOrMisnamedCertificatesAreRefused) {
  auto cert = testing::selfSignedCertificate({"127.0.0.1", "localhost"});
  // Same names as the server's certificate but a separate one, so when it is the only trusted CA
  // the refusal can come only from missing trust.
  auto stranger = testing::selfSignedCertificate({"127.0.0.1", "localhost"});
  TempFile trusted(cert.certPem);
  TempFile other(stranger.certPem);
  FakeCentrifuge server({.tlsCertPem = cert.certPem, .tlsKeyPem = cert.keyPem});
  // The reverse case: this certificate is trusted below, but it names another host, so only the
  // name check can refuse it.
  auto misnamed = testing::selfSignedCertificate({"elsewhere.test"});
  TempFile misnamedCA(misnamed.certPem);
  FakeCentrifuge misnamedServer({.tlsCertPem = misnamed.certPem, .tlsKeyPem = misnamed.keyPem});

  set("SSL_CERT_FILE", other.path());
  EXPECT_EQ(dialError(target(server, "wss", "127.0.0.1")), "tls handshake: certificate verify failed");
  set("SSL_CERT_FILE", misnamedCA.path());
  EXPECT_EQ(dialError(target(misnamedServer, "wss", "127.0.0.1")), "tls handshake: certificate verify failed");
  // The refused TLS handshake must end before the server counts a connection.
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace vantorel::ws
