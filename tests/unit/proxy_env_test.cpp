// The proxy environment rules: which variables count, which targets go
// direct, and how proxy addresses are read.
#include <gtest/gtest.h>

#include <map>

#include "support/proxy_env.hpp"

namespace vantorel::proxy {
namespace {

TEST(ProxyEnv, UpperCaseNameWinsUnlessEmpty) {
  std::map<std::string, std::string> vars = {{"HTTP_PROXY", "upper:1"},
                                             {"http_proxy", "lower:1"},
                                             {"https_proxy", "lower:2"},
                                             {"NO_PROXY", ""},
                                             {"no_proxy", "a.test"}};
  auto env = fromEnvironment([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(env.httpProxy, "upper:1");
  EXPECT_EQ(env.httpsProxy, "lower:2");
  EXPECT_EQ(env.noProxy, "a.test");
}

TEST(ProxyEnv, BypassRules) {
  struct Case {
    const char* noProxy;
    const char* host;
    const char* port;
    bool direct;
  };
  const Case cases[] = {
      // Loopback and localhost never go through a proxy.
      {"", "127.0.0.1", "80", true},
      {"", "127.8.9.1", "80", true},
      {"", "::1", "443", true},
      {"", "::ffff:127.0.0.1", "80", true},
      {"", "localhost", "80", true},
      {"", "LocalHost", "80", true},
      {"", "example.com", "80", false},
      {"", "10.0.0.1", "80", false},
      {"*", "example.com", "443", true},
      // A name matches itself and its subdomains; a leading "." or "*."
      // only the subdomains.
      {"example.com", "example.com", "80", true},
      {"example.com", "api.example.com", "80", true},
      {"example.com", "notexample.com", "80", false},
      {".example.com", "example.com", "80", false},
      {".example.com", "api.example.com", "80", true},
      {"*.example.com", "api.example.com", "80", true},
      {"*.example.com", "example.com", "80", false},
      {"Example.COM", "API.example.com", "80", true},
      {" other.test , example.com ", "example.com", "80", true},
      {"example.com:8080", "example.com", "8080", true},
      {"example.com:8080", "example.com", "80", false},
      // IP literals and CIDR blocks, optionally with a port.
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.1.2.3", "80", false},
      {"10.0.0.0/8", "ten.example", "80", false},
      {"2001:db8::/32", "2001:db8::5", "80", true},
      {"2001:db8::/32", "2001:db9::5", "80", false},
      {"192.168.1.10", "192.168.1.10", "80", true},
      {"192.168.1.10", "192.168.1.100", "80", false},
      {"192.168.1.10:443", "192.168.1.10", "80", false},
      {"192.168.1.10:443", "192.168.1.10", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"2001:db8::1", "2001:db8::1", "80", true},
      {"1.2.3.4", "example.com", "80", false},
      {"3.4", "1.2.3.4", "80", false},  // names never match IP literals
      // Malformed or empty entries are skipped.
      {",,", "example.com", "80", false},
      {":80", "example.com", "80", false},
      {"10.0.0.0/99,example.com", "example.com", "80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host + ":" + c.port);
    EXPECT_EQ(bypass(c.noProxy, c.host, c.port), c.direct);
  }
}

TEST(ProxyEnv, ParsesAddresses) {
  struct Case {
    const char* raw;
    const char* hostPort;
    bool hasUser;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "proxy.test:3128", false, "", ""},
      {"proxy.test:3128", "proxy.test:3128", false, "", ""},
      {"proxy.test", "proxy.test:80", false, "", ""},
      {"HTTP://proxy.test/", "proxy.test:80", false, "", ""},
      {"http://[2001:db8::1]:3128", "[2001:db8::1]:3128", false, "", ""},
      {"http://al%40ice:p%3Ass@proxy.test:8080", "proxy.test:8080", true, "al@ice", "p:ss"},
      {"bob@proxy.test:1", "proxy.test:1", true, "bob", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto p = parse(c.raw);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->hostPort(), c.hostPort);
    EXPECT_EQ(p->hasUser, c.hasUser);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
  }
  EXPECT_EQ(parse("http://alice:s3cret@proxy.test")->authorization(), "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(parse("http://proxy.test")->authorization(), "");
}

TEST(ProxyEnv, RefusedAddressesNeverShowThePassword) {
  struct Case {
    const char* raw;
    const char* error;
  };
  const Case cases[] = {
      {"https://alice:s3cret@proxy.test", R"(unsupported proxy scheme "https": only http:// proxies are supported)"},
      {"socks5://proxy.test:1080", R"(unsupported proxy scheme "socks5": only http:// proxies are supported)"},
      {"http://alice:s3cret@:8080", R"(invalid proxy address "http://alice:xxxxx@:8080": missing host)"},
      {"alice:s3cret@proxy.test:99999", R"(invalid proxy address "alice:xxxxx@proxy.test:99999": invalid port)"},
      {"http://proxy.test:31a8", R"(invalid proxy address "http://proxy.test:31a8": invalid port)"},
      {"http://a:s3cret%zz@proxy.test",
       R"(invalid proxy address "http://a:xxxxx@proxy.test": invalid escape in user information)"},
      {"http://a:s3cret@proxy test",
       R"(invalid proxy address "http://a:xxxxx@proxy test": invalid character in address)"},
      {"http://a:s3/cret@proxy.test", R"(invalid proxy address "http://a:xxxxx@proxy.test": invalid port)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto p = parse(c.raw);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text, c.error);
  }
}

TEST(ProxyEnv, SelectsByTargetSchemeAndSkipsBypassedTargets) {
  Environment env{"plain.test:1", "secure.test:2", "direct.test"};
  EXPECT_EQ((*select(env, false, "a.test", "80"))->hostPort(), "plain.test:1");
  EXPECT_EQ((*select(env, true, "a.test", "443"))->hostPort(), "secure.test:2");
  EXPECT_FALSE(*select(env, true, "direct.test", "443"));
  EXPECT_FALSE(*select(env, false, "127.0.0.1", "80"));
  EXPECT_FALSE(*select(Environment{"", "secure.test:2", ""}, false, "a.test", "80"));
  // A broken proxy address matters only where a proxy would be used.
  Environment broken{"http://:1", "", ""};
  EXPECT_FALSE(*select(broken, false, "localhost", "80"));
  EXPECT_EQ(select(broken, false, "a.test", "80").error().text, R"(invalid proxy address "http://:1": missing host)");
}

}  // namespace
}  // namespace vantorel::proxy
