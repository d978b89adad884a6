#include "sandbox/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <limits>
#include <optional>

#include "sandbox/form.hpp"
#include "sandbox/logger.hpp"

namespace vantorel::sandbox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct HttpServer::Shared {
  ServerOptions options;
  Handler handler;
  UpgradeHandler upgrade;
  std::atomic<std::size_t> connections{0};
};

namespace {

// What the transport answers itself, before a request reaches the
// application: the platform's refusal envelope.
Response transportRefusal(int status, const std::string& message) { return App::refusal(status, message); }

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<HttpServer::Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {
    ++shared_->connections;
  }
  ~Session() { --shared_->connections; }

  void run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  class PendingExchange : public Exchange {
   public:
    PendingExchange(std::shared_ptr<Session> session, bool keepAlive, unsigned version)
        : session_(std::move(session)), keepAlive_(keepAlive), version_(version) {}
    void respond(Response response) override {
      auto session = std::move(session_);
      if (!session) return;
      net::dispatch(session->stream_.get_executor(),
                    [session, response = std::move(response), keep = keepAlive_, version = version_]() mutable {
                      session->write(std::move(response), keep, version);
                    });
    }
    void after(std::chrono::milliseconds delay, std::function<void()> then) override {
      if (!session_) return;
      auto timer = std::make_shared<net::steady_timer>(session_->stream_.get_executor(), delay);
      timer->async_wait([timer, then = std::move(then)](beast::error_code) { then(); });
    }

   private:
    std::shared_ptr<Session> session_;
    bool keepAlive_;
    unsigned version_;
  };

  void readHeader() {
    header_.emplace();
    header_->header_limit(static_cast<std::uint32_t>(shared_->options.headerLimit));
    // Checked against the declared length below. Not boost::none: Beast
    // 1.74 compares a declared length against an empty limit as exceeding.
    header_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(shared_->options.headerTimeout);
    http::async_read_header(stream_, buffer_, *header_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      return close();
    }
    if (ec == http::error::header_limit) return refuseAndClose(431, "请求头过大");
    if (ec) return refuseAndClose(400, "请求格式错误: " + ec.message());

    auto& head = header_->get();
    if (shared_->upgrade && http::token_list{head[http::field::connection]}.exists("upgrade") &&
        !head[http::field::upgrade].empty()) {
      if (shared_->upgrade(stream_, head)) return;
    }
    if (auto length = header_->content_length(); length && *length > shared_->options.bodyLimit) {
      return refuseAndClose(413, "请求体超过 16 MiB 上限");
    }
    parser_.emplace(std::move(*header_));
    header_.reset();
    parser_->body_limit(shared_->options.bodyLimit);
    stream_.expires_after(shared_->options.bodyTimeout);
    auto& request = parser_->get();
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, request.version());
      http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code werr, std::size_t) {
        if (werr) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuseAndClose(413, "请求体超过 16 MiB 上限");
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == http::error::partial_message || ec == net::error::connection_reset) {
      return close();
    }
    if (ec) return refuseAndClose(400, "请求格式错误: " + ec.message());
    stream_.expires_never();

    auto message = parser_->release();
    parser_.reset();
    Request request;
    request.method = std::string(message.method_string());
    const std::string_view target(message.target().data(), message.target().size());
    const std::size_t question = target.find('?');
    auto path = percentDecode(target.substr(0, question), false);
    if (!path || path->empty() || path->front() != '/') return refuseAndClose(400, "请求路径格式错误");
    request.path = std::move(*path);
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    request.body = std::move(message.body());
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers.emplace(std::move(name), std::string(field.value()));
    }
    auto exchange = std::make_shared<PendingExchange>(shared_from_this(), message.keep_alive(), message.version());
    shared_->handler(std::move(request), std::move(exchange));
  }

  void write(Response response, bool keepAlive, unsigned version) {
    auto answer = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), version);
    answer->set(http::field::server, "vantorel-sandbox");
    answer->set(http::field::content_type, response.contentType);
    answer->body() = std::move(response.body);
    answer->keep_alive(keepAlive);
    answer->prepare_payload();
    stream_.expires_after(shared_->options.writeTimeout);
    http::async_write(stream_, *answer, [self = shared_from_this(), answer](beast::error_code ec, std::size_t) {
      if (!ec && self->linger_) return self->linger();
      if (ec || !answer->keep_alive()) return self->close();
      self->readHeader();
    });
  }

  // Answers a request the transport could not take and ends the
  // connection: whatever the client still sends is not read.
  void refuseAndClose(int status, const std::string& message) {
    header_.reset();
    parser_.reset();
    linger_ = true;
    write(transportRefusal(status, message), false, 11);
  }

  // After a refusal the client may still be sending (a body over the cap).
  // Closing with unread bytes would reset the connection and could destroy
  // the answer before the client read it, so the sending side is shut and
  // a bounded amount of input is read and dropped first.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kMaxDrain) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  static constexpr std::size_t kMaxDrain = 4 * 1024 * 1024;

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool linger_ = false;
  std::size_t drained_ = 0;
  std::array<char, 16384> discard_{};
  std::shared_ptr<HttpServer::Shared> shared_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

HttpServer::HttpServer(net::io_context& ioc, ServerOptions options, Handler handler)
    : ioc_(ioc), shared_(std::make_shared<Shared>()), acceptor_(net::make_strand(ioc)) {
  shared_->options = options;
  shared_->handler = std::move(handler);
}

// The io_context's threads have ended by now, so the acceptor is ours alone.
HttpServer::~HttpServer() {
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void HttpServer::setUpgradeHandler(UpgradeHandler upgrade) { shared_->upgrade = std::move(upgrade); }

Result<tcp::endpoint> HttpServer::listen(const std::string& host, uint16_t port) {
  beast::error_code ec;
  tcp::resolver resolver(ioc_);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail("cannot resolve " + host + ": " + ec.message());
  const tcp::endpoint endpoint = results.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  auto bound = acceptor_.local_endpoint(ec);
  if (ec) return fail("cannot read the bound address: " + ec.message());
  accept();
  return bound;
}

void HttpServer::stop() {
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
}

void HttpServer::accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      if (shared_->connections.load() >= shared_->options.maxConnections) {
        logger().warn("connection refused: too many open connections");
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket), shared_)->run();
      }
    }
    accept();
  });
}

}  // namespace vantorel::sandbox
