/*
 * Terminates TLS on a loopback port and carries the decrypted bytes to a plain server on the same
 * host. An accepted socket becomes a relay that passes through three asynchronous stages: server
 * handshake on its first stream, connect on its second, then start(). The constructor sets
 * certificate, key, target and listener before it starts the thread that runs the handlers, and
 * the destructor hands context, acceptor, relays and thread to stopRelaying together.
 */
#include "support/tls_front.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <thread>

#include "support/byte_relay.hpp"
#include "support/loopback_listener.hpp"

namespace vantorel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

struct TlsFront::Impl {
  // Outlives the TLS streams, which go with the I/O context.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  int targetPort = 0;
  RelayList relays;  // I/O thread only
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
      // Returning without a new accept() ends the accept chain, so one failed accept stops further
      // connections.
      if (ec) return;
      using Relay = ByteRelay<beast::ssl_stream<tcp::socket>, tcp::socket>;
      auto relay = std::make_shared<Relay>(beast::ssl_stream<tcp::socket>(std::move(socket), tls), tcp::socket(ioc));
      relays.push_back(relay);
      relay->first().async_handshake(asio::ssl::stream_base::server, [this, relay](const error_code& hec) {
        if (hec) return relay->stop();
        tcp::endpoint plain(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(targetPort));
        relay->second().async_connect(plain, [relay](const error_code& cec) {
          if (cec) return relay->stop();
          relay->start();
        });
      });
      // Re-armed before the handshake completes, so a slow client does not hold up the next one.
      accept();
    });
  }
};

TlsFront::TlsFront(const std::string& certPem, const std::string& keyPem, int targetPort)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(certPem));
  impl_->tls.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
  impl_->targetPort = targetPort;
  impl_->port = listenOnLoopback(impl_->acceptor);
  // Queued before the thread starts: run() returns at once when the context has no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TlsFront::~TlsFront() { stopRelaying(impl_->ioc, impl_->acceptor, impl_->relays, impl_->thread); }

int TlsFront::port() const {
  return impl_->port;
}

std::string TlsFront::url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

}  // namespace vantorel::testing
