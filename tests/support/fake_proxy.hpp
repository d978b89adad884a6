#pragma once
// An HTTP CONNECT proxy on 127.0.0.1 for tests.
//
//   FakeProxy proxy;
//   ::setenv("HTTP_PROXY", ("http://u:p@" + proxy.address()).c_str(), 1);
//   ... dial ws://ws-target.invalid:PORT/... ...
//   EXPECT_EQ(proxy.requests().at(0).line, "CONNECT ws-target.invalid:PORT HTTP/1.1");
//
// Whatever host a CONNECT names, the tunnel goes to 127.0.0.1 on the port
// asked for, so made-up names stand for the loopback servers of a test.
// A plain request in absolute form ("GET http://name:PORT/path HTTP/1.1")
// goes on to 127.0.0.1:PORT the same way, in origin form.
// Everything runs on one I/O thread; the public methods are safe from any
// thread.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vantorel::testing {

class FakeProxy {
 public:
  enum class Mode {
    Tunnel,       ///< answer 200 (or forward a plain request) and relay bytes both ways
    Refuse,       ///< answer 407 Proxy Authentication Required
    CloseAtOnce,  ///< close each connection as soon as it is accepted
    Silent,       ///< read the request, never answer
    Answer        ///< answer with the given raw bytes, then close
  };

  struct Request {
    std::string line;                            ///< "CONNECT host:port HTTP/1.1" or "GET http://..."
    std::map<std::string, std::string> headers;  ///< lower-case names
    std::string header(const std::string& lowerName) const;
  };

  explicit FakeProxy(Mode mode = Mode::Tunnel, std::string answer = {});
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  /// "127.0.0.1:PORT".
  std::string address() const;
  /// Every request received (CONNECT or forwarded), in order.
  std::vector<Request> requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantorel::testing
