/*
 * Accepts TCP connections and runs each as a session on its own strand, looping from header to
 * body to handler to answer and back to the next header. Object-store requests branch off after
 * the header, so that they are authorized before their body is read and uploads go to disk rather
 * than memory. Sessions reach the options, the handler and the connection table through one shared
 * block, which each of them keeps alive. The hooks and the object store are assigned there without
 * a lock, so they belong before `listen()`, which starts the accept loop.
 */
#include "sandbox/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include "sandbox/connection_table.hpp"
#include "sandbox/form.hpp"
#include "sandbox/logger.hpp"
#include "sandbox/object_store.hpp"
#include "support/percent.hpp"

namespace vantorel::sandbox {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Held by shared pointer from the server and from every session, so a session can still read it
// after the server object is gone. `objects` is a plain pointer: the store has to outlive the
// sessions that use it.
struct HttpServer::Shared {
  ServerOptions options;
  Handler handler;
  UpgradeHandler upgrade;
  ObjectStore* objects = nullptr;
  ObjectFaultHook objectFaults;
  std::shared_ptr<ConnectionTable> table;
};

namespace {

// What the transport answers itself, before a request reaches the
// application: the platform's refusal envelope.
Response transportRefusal(int status, const std::string& message) { return App::refusal(status, message); }

// A failed write of an upload's file, as opposed to a client that went
// away: the client is told, with the full disk named when that is why.
std::optional<std::pair<int, std::string>> storageFailure(const beast::error_code& ec) {
  // Error numbers mean something only within their category: the same value in Beast's HTTP
  // category is a parse error, not a full disk. Other categories are therefore left to the caller.
  if (ec.category() != beast::system_category() && ec.category() != std::generic_category()) return std::nullopt;
  switch (ec.value()) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return std::pair<int, std::string>{507, "存储空间不足：磁盘已满，对象未保存"};
    case EIO:
    case EROFS:
      return std::pair<int, std::string>{500, "对象存储写入失败：" + ec.message()};
    default:
      return std::nullopt;
  }
}

// One connection. Its callbacks run on the stream's strand, so the members need no lock. Each
// pending operation holds a shared pointer to the session, which ends once no operation, timer or
// unanswered exchange refers to it; the destructor then removes a half-received upload.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<HttpServer::Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}
  ~Session() { discardUpload(); }

  void run() {
    // Closed for room from the accept loop's thread: posted to our strand.
    slot_ = shared_->table->enter([weak = weak_from_this()] {
      // The weak pointer keeps the table's callback from prolonging the session's life; a session
      // already gone needs no closing.
      if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->close(); });
    });
    // `run()` is called from the accept loop, so the first read is handed over to the session's
    // own strand.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  // The handler's way back to the connection. Holding the session keeps the connection open while
  // the answer is being made, and the keep-alive flag and version are copied because the request
  // message is gone by then.
  class PendingExchange : public Exchange {
   public:
    PendingExchange(std::shared_ptr<Session> session, bool keepAlive, unsigned version)
        : session_(std::move(session)), keepAlive_(keepAlive), version_(version) {}
    void respond(Response response) override {
      // Moving the pointer out makes the first answer the only one: a second call finds it null
      // and returns. The dispatch lets the handler answer from another thread.
      auto session = std::move(session_);
      if (!session) return;
      net::dispatch(session->stream_.get_executor(),
                    [session, response = std::move(response), keep = keepAlive_, version = version_]() mutable {
                      session->write(std::move(response), keep, version);
                    });
    }
    void after(std::chrono::milliseconds delay, std::function<void()> then) override {
      if (!session_) return;
      // The timer is captured by its own callback, without which it would be destroyed on return
      // and the wait cancelled.
      auto timer = std::make_shared<net::steady_timer>(session_->stream_.get_executor(), delay);
      timer->async_wait([timer, then = std::move(then)](beast::error_code) { then(); });
    }

   private:
    std::shared_ptr<Session> session_;
    bool keepAlive_;
    unsigned version_;
  };

  void readHeader() {
    // From here until `busy()` the connection is waiting for a request and may be the one closed
    // for a newcomer.
    slot_->idle(answered_ > 0);
    // A Beast parser handles a single message, so each request gets a new one.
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
    // The client left or sent no full header in time. Beast closes the socket on a time-out, so
    // there is nobody to answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      return close();
    }
    if (ec == http::error::header_limit) return refuseAndClose(431, "请求头过大");
    if (ec) return refuseAndClose(400, "请求格式错误: " + ec.message());
    slot_->busy();

    auto& head = header_->get();
    if (shared_->upgrade && http::token_list{head[http::field::connection]}.exists("upgrade") &&
        !head[http::field::upgrade].empty()) {
      // After true the session starts no further operation and ends with this callback, so the
      // handler has to move the stream out before it returns.
      if (shared_->upgrade(stream_, head)) return;
    }
    // Tested before the body limit, since uploads have their own: a 100 MiB PUT below the prefix
    // goes on, while the same length elsewhere gets 413.
    if (shared_->objects != nullptr && std::string_view(head.target().data(), head.target().size()).starts_with(kObjectPrefix)) {
      return objectRequest();
    }
    // Refuses by the declared length before reading any of the body: 16777216 bytes pass, 16777217
    // do not. A chunked body declares no length and is caught by the parser's limit in `onBody()`.
    if (auto length = header_->content_length(); length && *length > shared_->options.bodyLimit) {
      return refuseAndClose(413, "请求体超过 16 MiB 上限");
    }
    // Beast allows the body type to change while no body byte has been parsed. The parsed header
    // moves along; the limit is set again because `header_` had none to speak of.
    parser_.emplace(std::move(*header_));
    header_.reset();
    parser_->body_limit(shared_->options.bodyLimit);
    stream_.expires_after(shared_->options.bodyTimeout);
    auto& request = parser_->get();
    // Such a client holds its body back until it sees the interim answer, so reading starts only
    // after that is written.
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
    // Lifts the body deadline; the time the handler takes is not bounded here.
    stream_.expires_never();

    auto message = parser_->release();
    parser_.reset();
    Request request;
    request.method = std::string(message.method_string());
    const std::string_view target(message.target().data(), message.target().size());
    // Split before decoding, so an encoded question mark stays in the path: `/a%3Fb?x=%31` gives
    // the path `/a?b` and the query `x=%31`, which is passed on undecoded.
    const std::size_t question = target.find('?');
    auto path = percent::decode(target.substr(0, question), false);
    if (!path || path->empty() || path->front() != '/') return refuseAndClose(400, "请求路径格式错误");
    request.path = std::move(*path);
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    request.body = std::move(message.body());
    request.local = localAddress();
    for (const auto& field : message) {
      std::string name(field.name_string());
      // Header names are case-insensitive in HTTP; lower case gives the handler one spelling to
      // look up. The cast matters because `std::tolower` is undefined for negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers.emplace(std::move(name), std::string(field.value()));
    }
    auto exchange = std::make_shared<PendingExchange>(shared_from_this(), message.keep_alive(), message.version());
    shared_->handler(std::move(request), std::move(exchange));
  }

  void write(Response response, bool keepAlive, unsigned version) {
    // Cleared before it is called, so a fault spoils one answer and not the next on this
    // connection. It runs first so that a stream or cut it sets is honoured below.
    if (spoil_) response = std::exchange(spoil_, nullptr)(std::move(response));
    if (response.stream) return writeStream(std::move(response), keepAlive, version);
    auto answer = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), version);
    answer->set(http::field::server, "vantorel-sandbox");
    answer->set(http::field::content_type, response.contentType);
    answer->body() = std::move(response.body);
    answer->keep_alive(keepAlive);
    // Derives Content-Length from the body and so has to follow the body's assignment.
    // `writeCut()` relies on it announcing the full length.
    answer->prepare_payload();
    if (response.cut != Response::Cut::kNone) return writeCut(*answer, response.cut);
    stream_.expires_after(shared_->options.writeTimeout);
    http::async_write(stream_, *answer, [self = shared_from_this(), answer](beast::error_code ec, std::size_t) {
      // Checked before keep-alive: a refusal is written with keep-alive off and would otherwise be
      // closed at once.
      if (!ec && self->linger_) return self->linger();
      if (ec || !answer->keep_alive()) return self->close();
      ++self->answered_;
      self->readHeader();
    });
  }

  // A chunked answer: the header, then one chunk per piece the producer
  // makes, then the last chunk. Only one piece is held at a time.
  void writeStream(Response response, bool keepAlive, unsigned version) {
    auto head = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(response.status), version);
    head->set(http::field::server, "vantorel-sandbox");
    head->set(http::field::content_type, response.contentType);
    head->keep_alive(keepAlive);
    head->chunked(true);
    // The serializer refers to `head` without owning it, hence both are captured until the header
    // is out. Only the header is written through it; the chunks follow by hand.
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    stream_.expires_after(shared_->options.writeTimeout);
    http::async_write_header(stream_, *serializer,
                             [self = shared_from_this(), head, serializer, producer = std::move(response.stream),
                              keepAlive](beast::error_code ec, std::size_t) mutable {
                               if (ec) return self->close();
                               // Shared rather than copied, so every piece comes from the same
                               // producer and its state.
                               self->writePiece(std::make_shared<std::function<bool(std::string&)>>(std::move(producer)),
                                                keepAlive);
                             });
  }

  void writePiece(std::shared_ptr<std::function<bool(std::string&)>> producer, bool keepAlive) {
    auto piece = std::make_shared<std::string>();
    // The producer fills the string and returns whether it wants to be called again; a last piece
    // may come along with false.
    const bool more = (*producer)(*piece);
    auto then = [self = shared_from_this(), producer, keepAlive, more](beast::error_code ec) {
      if (ec) return self->close();
      if (more) return self->writePiece(producer, keepAlive);
      self->finishStream(keepAlive);
    };
    // Renewed for each piece: a long answer may take any time as long as each piece gets through.
    stream_.expires_after(shared_->options.writeTimeout);
    // A chunk of size zero is the end mark of the encoding, so an empty piece must not be sent.
    // Posting instead of calling `then` directly keeps a run of empty pieces from nesting ever
    // deeper on the stack.
    if (piece->empty()) return net::post(stream_.get_executor(), [then] { then({}); });
    // The chunk only points at the bytes of `piece`, so the callback holds both until the write
    // ends. For "hello" the size 5 goes out on a line before the five bytes.
    auto chunk = std::make_shared<http::chunk_body<net::const_buffer>>(
        http::make_chunk(net::const_buffer(piece->data(), piece->size())));
    net::async_write(stream_, *chunk, [chunk, piece, then](beast::error_code ec, std::size_t) { then(ec); });
  }

  // Writes the zero-size chunk that marks the answer complete. A failure earlier closes the
  // connection without it, which is how the client can tell a broken answer from a whole one.
  void finishStream(bool keepAlive) {
    auto last = std::make_shared<http::chunk_last<>>(http::make_chunk_last());
    net::async_write(stream_, *last, [self = shared_from_this(), last, keepAlive](beast::error_code ec, std::size_t) {
      if (ec || !keepAlive) return self->close();
      ++self->answered_;
      self->readHeader();
    });
  }

  // A simulated fault: the header (and half the body) go out, then the
  // connection is reset instead of ending the answer.
  void writeCut(const http::response<http::string_body>& answer, Response::Cut cut) {
    std::ostringstream serialized;
    serialized << answer;
    auto bytes = std::make_shared<std::string>(serialized.str());
    // With a 150-byte header and a 1000-byte body the text is 1150 bytes, so 150 is the header:
    // the cut after the header keeps 150, the other 650. Content-Length still says 1000, so the
    // client notices the loss.
    const std::size_t header = bytes->size() - answer.body().size();
    bytes->resize(cut == Response::Cut::kAfterHeader ? header : header + answer.body().size() / 2);
    stream_.expires_after(shared_->options.writeTimeout);
    net::async_write(stream_, net::buffer(*bytes), [self = shared_from_this(), bytes](beast::error_code, std::size_t) {
      beast::error_code ignored;
      // Lingering for zero seconds turns the close into a reset, so it has to be set before
      // closing.
      self->stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
      self->stream_.socket().close(ignored);
    });
  }

  std::string localAddress() {
    beast::error_code ec;
    const auto local = stream_.socket().local_endpoint(ec);
    if (ec) return "127.0.0.1";
    const std::string address = local.address().to_string();
    // An IPv6 address is bracketed to keep its colons apart from the port, as in `[::1]:8080`.
    return fmt::format("{}:{}", local.address().is_v6() ? "[" + address + "]" : address, local.port());
  }

  // ---- object store: signed before any body byte is read; uploads stream
  // into a staging file and are moved into place only when complete.

  void objectRequest() {
    // With a fault that has no answer of its own, this method runs twice for one request. The flag
    // stops the second pass from asking the hook again, and is cleared below for the next request.
    // `header_` stays in place meanwhile, as the second pass reads it again.
    if (shared_->objectFaults && !faultChecked_) {
      faultChecked_ = true;
      auto& head = header_->get();
      const std::string_view target(head.target().data(), head.target().size());
      auto path = percent::decode(target.substr(0, target.find('?')), false);
      if (auto fault = path ? shared_->objectFaults(std::string(head.method_string()), *path) : std::nullopt) {
        auto then = [self = shared_from_this(), answer = std::move(fault->answer)]() mutable {
          if (answer) return self->answerAndClose(std::move(*answer));
          self->objectRequest();
        };
        // Set before `then` runs, so it applies to the fault's own answer as well as to the
        // regular one.
        spoil_ = std::move(fault->spoil);
        if (fault->delay.count() <= 0) return then();
        auto timer = std::make_shared<net::steady_timer>(stream_.get_executor(), fault->delay);
        timer->async_wait([timer, then = std::move(then)](beast::error_code) mutable { then(); });
        return;
      }
    }
    faultChecked_ = false;
    auto& head = header_->get();
    const std::string_view target(head.target().data(), head.target().size());
    const std::size_t question = target.find('?');
    auto path = percent::decode(target.substr(0, question), false);
    if (!path) return refuseAndClose(400, "请求路径格式错误");
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    const bool put = head.method() == http::verb::put;
    const bool read = head.method() == http::verb::get || head.method() == http::verb::head;
    if (!put && !read) return refuseAndClose(405, "对象存储只支持 GET、HEAD 和 PUT");
    const auto contentType = head[http::field::content_type];
    // HEAD is authorized as GET, so one signature serves both.
    auto key = shared_->objects->authorize(put ? "PUT" : "GET", *path, query,
                                           std::string_view(contentType.data(), contentType.size()));
    if (!key) return refuseAndClose(key.error().http, key.error().message);
    if (put) return receiveObject(*key);
    sendObject(*key, head.method() == http::verb::head);
  }

  void receiveObject(const std::string& key) {
    if (auto length = header_->content_length(); length && *length > shared_->options.objectLimit) {
      return refuseAndClose(413, "对象超过存储上限");
    }
    auto staged = shared_->objects->stagingFile(key);
    if (!staged) {
      logger().error("cannot stage upload", {{"error", staged.error().text}});
      return refuseAndClose(500, "服务内部错误");
    }
    // With a file body the parser writes what it reads straight to disk, so the file has to be
    // open before the first part is read.
    upload_.emplace(std::move(*header_));
    header_.reset();
    upload_->body_limit(shared_->options.objectLimit);
    beast::error_code ec;
    upload_->get().body().open(staged->c_str(), beast::file_mode::write, ec);
    if (ec) {
      upload_.reset();
      logger().error("cannot open upload file", {{"error", ec.message()}});
      if (auto storage = storageFailure(ec)) return refuseAndClose(storage->first, storage->second);
      return refuseAndClose(500, "服务内部错误");
    }
    // Set only once the file is open; from here on `discardUpload()` has a file to remove.
    staged_ = *staged;
    uploadKey_ = key;
    if (beast::iequals(upload_->get()[http::field::expect], "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, upload_->get().version());
      stream_.expires_after(shared_->options.writeTimeout);
      http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code werr, std::size_t) {
        if (werr) {
          self->discardUpload();
          return self->close();
        }
        self->readObjectPart();
      });
      return;
    }
    readObjectPart();
  }

  // Read by parts so that the time-out bounds a stall, not the whole
  // transfer: a large upload over a slow link is never cut off mid-way.
  void readObjectPart() {
    stream_.expires_after(shared_->options.bodyTimeout);
    http::async_read_some(stream_, buffer_, *upload_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onObjectPart(ec); });
  }

  void onObjectPart(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      discardUpload();
      return refuseAndClose(413, "对象超过存储上限");
    }
    // The error may come from the socket or from writing the file. Disk trouble and bad chunks are
    // reported to the client; for the rest the connection is taken as lost.
    if (ec) {
      discardUpload();
      if (auto storage = storageFailure(ec)) {
        logger().error("cannot write upload", {{"error", ec.message()}});
        return refuseAndClose(storage->first, storage->second);
      }
      if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
        return refuseAndClose(400, "请求格式错误: " + ec.message());
      }
      return close();
    }
    if (!upload_->is_done()) return readObjectPart();
    stream_.expires_never();
    // Read now, because the parser is destroyed before the answer is written.
    const bool keepAlive = upload_->get().keep_alive();
    const unsigned version = upload_->get().version();
    // The file is closed before `commit()` is given its path.
    upload_->get().body().close();
    upload_.reset();
    // Emptying `staged_` hands the file over to the store: the destructor's `discardUpload()` will
    // no longer delete it.
    const auto staged = std::exchange(staged_, {});
    Response answer;
    answer.contentType = "text/plain; charset=utf-8";
    if (auto stored = shared_->objects->commit(staged, uploadKey_); !stored) {
      logger().error("cannot store object", {{"error", stored.error().text}});
      answer = transportRefusal(500, "服务内部错误");
    }
    write(std::move(answer), keepAlive, version);
  }

  // Harmless to repeat or to call without an upload. The parser goes first, as it holds the file
  // open, and the error code keeps `remove` from throwing in the destructor.
  void discardUpload() {
    upload_.reset();
    if (!staged_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(staged_, ignored);
      staged_.clear();
    }
  }

  void sendObject(const std::string& key, bool headOnly) {
    auto& head = header_->get();
    // A body sent with a GET or HEAD is never read here. Keeping the connection would have its
    // bytes parsed as the next request, so it is kept only when there is no body.
    const bool bodyless = !header_->chunked() && header_->content_length().value_or(0) == 0;
    const bool keepAlive = head.keep_alive() && bodyless;
    const unsigned version = head.version();
    header_.reset();
    http::file_body::value_type file;
    beast::error_code ec;
    file.open(shared_->objects->fileOf(key).c_str(), beast::file_mode::scan, ec);
    if (ec) {
      const bool missing = ec == beast::errc::no_such_file_or_directory;
      return write(transportRefusal(missing ? 404 : 500, missing ? "对象不存在" : "服务内部错误"), keepAlive, version);
    }
    const std::string type = ObjectStore::contentTypeOf(key);
    // `write()` can only spoil a body held in memory, hence the size limit; HEAD has no body to
    // cut.
    if (spoil_ && !headOnly && file.size() <= kMaxSpoiledObject) {
      // A fault rule spoils this download: the object is read whole so that
      // the answer can be cut where the rule says.
      Response spoiled;
      spoiled.contentType = type;
      spoiled.body.resize(static_cast<std::size_t>(file.size()));
      file.file().read(spoiled.body.data(), spoiled.body.size(), ec);
      if (!ec) return write(std::move(spoiled), keepAlive, version);
    }
    // This answer does not go through `write()`, so an unused rule would otherwise hit a later
    // one.
    spoil_ = nullptr;
    // Downloads of large objects take as long as the reader needs.
    stream_.expires_after(std::chrono::hours(1));
    if (headOnly) {
      auto answer = std::make_shared<http::response<http::empty_body>>(http::status::ok, version);
      answer->set(http::field::server, "vantorel-sandbox");
      answer->set(http::field::content_type, type);
      // HEAD announces the length a GET would have, without sending the body.
      answer->content_length(file.size());
      answer->keep_alive(keepAlive);
      return finishWrite(answer);
    }
    auto answer = std::make_shared<http::response<http::file_body>>(http::status::ok, version);
    answer->set(http::field::server, "vantorel-sandbox");
    answer->set(http::field::content_type, type);
    answer->body() = std::move(file);
    answer->keep_alive(keepAlive);
    answer->prepare_payload();
    finishWrite(answer);
  }

  template <class Message>
  void finishWrite(std::shared_ptr<Message> answer) {
    http::async_write(stream_, *answer, [self = shared_from_this(), answer](beast::error_code ec, std::size_t) {
      if (ec || !answer->keep_alive()) return self->close();
      ++self->answered_;
      self->readHeader();
    });
  }

  // Answers a request the transport could not take and ends the
  // connection: whatever the client still sends is not read.
  void refuseAndClose(int status, const std::string& message) { answerAndClose(transportRefusal(status, message)); }

  // Ends the connection whatever state the request was in. The version is fixed at HTTP/1.1
  // because the header may not have been parsed, and `linger_` makes `write()` drain the input
  // before closing.
  void answerAndClose(Response response) {
    header_.reset();
    parser_.reset();
    linger_ = true;
    write(std::move(response), false, 11);
  }

  // After a refusal the client may still be sending (a body over the cap).
  // Closing with unread bytes would reset the connection and could destroy
  // the answer before the client read it, so the sending side is shut and
  // a bounded amount of input is read and dropped first.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once and not renewed in `drain()`, so the second covers the whole wait.
    stream_.expires_after(std::chrono::seconds(1));
    discard_ = std::make_unique<std::array<char, 16384>>();
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(*discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      // Stops at the client's end, an error, the deadline or the cap. In full 16384-byte reads,
      // 256 reach the 4 MiB exactly and the 257th goes over.
      if (ec || self->drained_ > kMaxDrain) return self->close();
      self->drain();
    });
  }

  // May be called again on a closed socket, since errors are ignored. Operations still pending
  // complete with an error and let go of the session.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  static constexpr std::size_t kMaxDrain = 4 * 1024 * 1024;
  /// Downloads a fault rule may spoil are read into memory up to this size.
  static constexpr std::uint64_t kMaxSpoiledObject = 16 * 1024 * 1024;

  beast::tcp_stream stream_;
  // Kept across requests: a read may take in more than one message, and the surplus is where the
  // next read begins.
  beast::flat_buffer buffer_;
  bool linger_ = false;
  std::size_t drained_ = 0;
  // Only a lingering connection needs it: not held by every idle one.
  std::unique_ptr<std::array<char, 16384>> discard_;
  std::shared_ptr<HttpServer::Shared> shared_;
  // The message being read moves from `header_` into either `parser_` or `upload_`, and the source
  // is reset after the move.
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request_parser<http::file_body>> upload_;
  std::filesystem::path staged_;
  std::string uploadKey_;
  bool faultChecked_ = false;
  std::function<Response(Response)> spoil_;
  // Filled in `run()` before the first `readHeader()`, which uses it unchecked.
  std::unique_ptr<ConnectionTable::Slot> slot_;
  uint64_t answered_ = 0;
};

}  // namespace

// The acceptor and the retry timer share one strand, so accepting, backing off and stopping never
// overlap.
HttpServer::HttpServer(net::io_context& ioc, ServerOptions options, Handler handler)
    : ioc_(ioc), shared_(std::make_shared<Shared>()), acceptor_(net::make_strand(ioc)), retry_(acceptor_.get_executor()) {
  shared_->options = options;
  shared_->handler = std::move(handler);
  shared_->table = ConnectionTable::create(options.maxConnections);
}

std::shared_ptr<ConnectionTable> HttpServer::connections() const { return shared_->table; }

// The io_context's threads have ended by now, so the acceptor is ours alone.
HttpServer::~HttpServer() {
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void HttpServer::setUpgradeHandler(UpgradeHandler upgrade) { shared_->upgrade = std::move(upgrade); }

void HttpServer::setObjectStore(ObjectStore* objects) { shared_->objects = objects; }

void HttpServer::setObjectFaults(ObjectFaultHook hook) { shared_->objectFaults = std::move(hook); }

Result<tcp::endpoint> HttpServer::listen(const std::string& host, uint16_t port) {
  beast::error_code ec;
  tcp::resolver resolver(ioc_);
  // Blocks until resolved, and only the first address found is bound.
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail("cannot resolve " + host + ": " + ec.message());
  const tcp::endpoint endpoint = results.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  // Lets a restarted server bind its port while old connections still linger in the system.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closed, so that another port can be tried.
    beast::error_code ignored;
    acceptor_.close(ignored);
    return fail("cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message());
  }
  // Read back from the socket because port 0 lets the system choose.
  auto bound = acceptor_.local_endpoint(ec);
  if (ec) return fail("cannot read the bound address: " + ec.message());
  accept();
  return bound;
}

void HttpServer::stop() {
  // Posted to the acceptor's strand, so it can be called from another thread; the server has to
  // exist until it has run. Cancelling the timer also ends a back-off, which would otherwise
  // accept again.
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
}

void HttpServer::accept() {
  // The new socket gets a strand of its own, which its session inherits. One accept is pending at
  // a time, renewed at the end of the callback.
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) return backOff(ec);
    // A success ends the run of failures: the next one is logged again and waits 10 ms.
    backoff_ = std::chrono::milliseconds(0);
    if (shared_->table->makeRoom()) {
      std::make_shared<Session>(std::move(socket), shared_)->run();
    } else {
      // Every connection is in the middle of a request: none can be closed
      // for this one.
      logger().warn("connection refused: every connection is busy", {{"cap", static_cast<int64_t>(shared_->table->cap())}});
      beast::error_code ignored;
      socket.close(ignored);
    }
    accept();
  });
}

// An accept that fails (out of descriptors, memory or buffers) fails again
// at once if retried: waiting, doubling up to a second, leaves the CPU to
// the connections that can still be served, and closing one for room lets
// the next accept succeed.
void HttpServer::backOff(const beast::error_code& ec) {
  if (backoff_.count() == 0) logger().warn("accept failed; backing off", {{"error", ec.message()}});
  // Failures in a row wait 10, 20, 40 and so on up to 640 ms, then 1000, as 1280 is capped. The
  // lower bound gets the doubling off zero.
  backoff_ = std::min(std::chrono::milliseconds(1000), std::max(std::chrono::milliseconds(10), backoff_ * 2));
  shared_->table->makeRoom();
  retry_.expires_after(backoff_);
  retry_.async_wait([this](beast::error_code waited) {
    if (waited || !acceptor_.is_open()) return;
    accept();
  });
}

}  // namespace vantorel::sandbox
