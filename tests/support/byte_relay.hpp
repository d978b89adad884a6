#pragma once
// Copies bytes both ways between two streams on one I/O thread until either
// side ends; then both are closed. Used by the fake proxy (client <-> target)
// and the TLS front of the test servers (TLS <-> plain).
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <array>
#include <list>
#include <memory>
#include <thread>

namespace vantorel::testing {

class ByteRelayBase {
 public:
  virtual ~ByteRelayBase() = default;
  /// Closes both sockets; pending operations end with an error.
  virtual void stop() = 0;
};

template <class A, class B>
class ByteRelay : public ByteRelayBase, public std::enable_shared_from_this<ByteRelay<A, B>> {
 public:
  ByteRelay(A a, B b) : a_(std::move(a)), b_(std::move(b)) {}

  A& first() { return a_; }
  B& second() { return b_; }

  void start() {
    pump(a_, b_, fromFirst_);
    pump(b_, a_, fromSecond_);
  }

  void stop() override {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(a_).close(ignored);
    boost::beast::get_lowest_layer(b_).close(ignored);
  }

 private:
  using Buffer = std::array<char, 16384>;

  template <class From, class To>
  void pump(From& from, To& to, Buffer& buffer) {
    from.async_read_some(boost::asio::buffer(buffer), [self = this->shared_from_this(), &from, &to, &buffer](
                                                          const boost::system::error_code& ec, std::size_t n) {
      if (ec) return self->stop();
      boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n),
                               [self, &from, &to, &buffer](const boost::system::error_code& wec, std::size_t) {
                                 if (wec) return self->stop();
                                 self->pump(from, to, buffer);
                               });
    });
  }

  A a_;
  B b_;
  Buffer fromFirst_{};
  Buffer fromSecond_{};
};

using RelayList = std::list<std::weak_ptr<ByteRelayBase>>;

/// Ends a relaying fake: on its I/O thread, stops accepting, closes every
/// relay still open and ends the loop; then waits for the thread.
inline void stopRelaying(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor& acceptor, RelayList& relays,
                         std::thread& thread) {
  boost::asio::post(ioc, [&] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : relays)
      if (auto relay = weak.lock()) relay->stop();
    ioc.stop();
  });
  thread.join();
}

}  // namespace vantorel::testing
