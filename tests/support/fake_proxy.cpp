#include "support/fake_proxy.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <list>
#include <mutex>
#include <thread>

#include "support/byte_relay.hpp"
#include "support/loopback_listener.hpp"

namespace vantorel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Names are stored in lower case, so the argument must be too. A missing header and an empty one
// both give an empty string.
std::string FakeProxy::Request::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// Splits a head, passed without its closing blank line, into the request line and headers. "Host:
// a:1" becomes headers["host"] = "a:1", since only the first colon separates. Lines without a
// colon are skipped, and a repeated name keeps its last value.
FakeProxy::Request parseRequest(const std::string& head) {
  FakeProxy::Request out;
  std::size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    // The last line has no line break after it; `start` then lands beyond the end and the loop
    // stops.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    start = end + 2;
    if (first) {
      out.line = line;
      first = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because tolower() is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers[name] = value;
  }
  return out;
}

}  // namespace

// `mode` and `cannedAnswer` are set before the thread starts and not changed afterwards, so they
// are read without the lock.
struct FakeProxy::Impl {
  Mode mode = Mode::Tunnel;
  std::string cannedAnswer;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;
  RelayList relays;  // I/O thread only

  mutable std::mutex mutex;
  std::vector<Request> requests;

  // No list holds a session; its pending handler does. When a handler returns without starting
  // another operation, the session is destroyed and its client socket, if not handed on, closes.
  struct Session : std::enable_shared_from_this<Session> {
    Impl& proxy;
    tcp::socket client;
    std::string buffer;
    // Holds whatever is being written, the reply or the rewritten request, because the bytes must
    // outlive the asynchronous write.
    std::string answer;
    std::array<char, 512> scratch{};

    Session(Impl& p, tcp::socket s) : proxy(p), client(std::move(s)) {}

    void start() {
      // A head that does not end within 16 KiB makes the read fail, which closes the connection
      // with no answer and no log entry.
      asio::async_read_until(client, asio::dynamic_buffer(buffer, 16 * 1024), "\r\n\r\n",
                             [self = shared_from_this()](const error_code& ec, std::size_t n) {
                               if (ec) return;
                               self->onRequest(n);
                             });
    }

    // `headBytes` includes the four bytes of the blank-line delimiter; the buffer may already hold
    // more than that.
    void onRequest(std::size_t headBytes) {
      Request request = parseRequest(buffer.substr(0, headBytes - 4));
      {
        // Logged before the mode is looked at, so silent and refused requests can be checked as
        // well.
        std::lock_guard lock(proxy.mutex);
        proxy.requests.push_back(request);
      }
      if (proxy.mode == Mode::Silent) return hold();
      if (proxy.mode == Mode::Answer) return reply(proxy.cannedAnswer);
      if (proxy.mode == Mode::Refuse)
        return reply(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\n\r\n");
      if (request.line.find(" http://") != std::string::npos) return forward(request);
      // "CONNECT host:port HTTP/1.1": only the port matters here.
      std::string target = request.line.substr(0, request.line.rfind(' '));
      // For "CONNECT example:8443 HTTP/1.1" the target is "CONNECT example:8443" and the port
      // "8443".
      std::string port = target.substr(target.rfind(':') + 1);
      // Bytes after the head are refused because the relay takes over just the sockets, and what
      // is already in `buffer` would be lost.
      if (!request.line.starts_with("CONNECT ") || buffer.size() != headBytes)
        return reply("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      auto upstream = std::make_shared<tcp::socket>(proxy.ioc);
      tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(port.c_str())));
      upstream->async_connect(endpoint, [self = shared_from_this(), upstream](const error_code& ec) {
        if (ec) return self->reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        self->answer = "HTTP/1.1 200 Connection established\r\n\r\n";
        // The relay starts after the 200 is fully written; its bytes would otherwise mix with the
        // answer.
        asio::async_write(
            self->client, asio::buffer(self->answer), [self, upstream](const error_code& wec, std::size_t) {
              if (wec) return;
              auto relay =
                  std::make_shared<ByteRelay<tcp::socket, tcp::socket>>(std::move(self->client), std::move(*upstream));
              self->proxy.relays.push_back(relay);
              relay->start();
            });
      });
    }

    // "GET http://host:port/path HTTP/1.1", a plain request through the
    // proxy: sent on in origin form, then the bytes are relayed both ways.
    void forward(const Request& request) {
      const std::string& line = request.line;
      const std::size_t methodEnd = line.find(' ');
      const std::size_t versionStart = line.rfind(' ');
      const std::string uri = line.substr(methodEnd + 1, versionStart - methodEnd - 1).substr(7);
      const std::size_t slash = uri.find('/');
      const std::string authority = uri.substr(0, slash);
      const std::string path = slash == std::string::npos ? "/" : uri.substr(slash);
      const std::size_t colon = authority.rfind(':');
      const int port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
      // The rest of `buffer`, from the first line break on, is added unchanged, so headers and any
      // body bytes already read go along.
      answer = line.substr(0, methodEnd) + " " + path + line.substr(versionStart) + buffer.substr(line.size());
      auto upstream = std::make_shared<tcp::socket>(proxy.ioc);
      tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
      upstream->async_connect(endpoint, [self = shared_from_this(), upstream](const error_code& ec) {
        if (ec) return self->reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        asio::async_write(*upstream, asio::buffer(self->answer), [self, upstream](const error_code& wec, std::size_t) {
          if (wec) return;
          auto relay =
              std::make_shared<ByteRelay<tcp::socket, tcp::socket>>(std::move(self->client), std::move(*upstream));
          self->proxy.relays.push_back(relay);
          relay->start();
        });
      });
    }

    // Keeps the connection open without a word until the client gives up.
    void hold() {
      // What arrives is thrown away; the read is there to notice the client leaving, which fails
      // it and releases the session.
      client.async_read_some(asio::buffer(scratch), [self = shared_from_this()](const error_code& ec, std::size_t) {
        if (!ec) self->hold();
      });
    }

    // Closes the connection after the write whether or not it succeeded, so a client gets one
    // answer per connection.
    void reply(std::string text) {
      answer = std::move(text);
      asio::async_write(client, asio::buffer(answer), [self = shared_from_this()](const error_code&, std::size_t) {
        error_code ignored;
        self->client.shutdown(tcp::socket::shutdown_both, ignored);
        self->client.close(ignored);
      });
    }
  };

  void accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec) return;
      // Closed before anything is read, so these connections leave no entry in requests().
      if (mode == Mode::CloseAtOnce) {
        error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(*this, std::move(socket))->start();
      }
      accept();
    });
  }
};

FakeProxy::FakeProxy(Mode mode, std::string answer) : impl_(std::make_shared<Impl>()) {
  impl_->mode = mode;
  impl_->cannedAnswer = std::move(answer);
  impl_->port = listenOnLoopback(impl_->acceptor);
  // Queued before the thread starts, as run() returns at once when there is no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeProxy::~FakeProxy() { stopRelaying(impl_->ioc, impl_->acceptor, impl_->relays, impl_->thread); }

std::string FakeProxy::address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

// Returns a copy made under the lock, so the caller can examine it while new requests come in.
std::vector<FakeProxy::Request> FakeProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace vantorel::testing
