#include "support/http_answer.hpp"

#include <sys/mman.h>
#include <zlib.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "support/text.hpp"

namespace vantorel::http {
namespace {

namespace beast = boost::beast;
using error_code = boost::system::error_code;

/// A large body buffer, reserved from Content-Length, is filled front to
/// back. Touching it page by page costs a fault per 4 KiB (~12,000 for a
/// 50 MB answer, more than copying it), so ask for transparent huge pages
/// under it and map it a few MiB ahead of the writer in one call each time.
/// Only what has arrived, plus that step, is mapped: a server announcing
/// more than it sends costs no memory. Hints only; a kernel without either
/// feature faults the pages in as before.
class BodyPrefault {
 public:
  void reserved(std::string& body) {
    if (body.capacity() < kMinimum) return;
    const auto [begin, end] = alignedInside(body.data(), body.capacity());
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    active_ = true;
  }
  /// Before `incoming` more bytes are appended to `body`.
  void ahead(std::string& body, std::size_t incoming) {
#ifdef MADV_POPULATE_WRITE
    if (!active_ || body.size() + incoming <= mapped_) return;
    const std::size_t upto = std::min(body.capacity(), body.size() + incoming + kStep);
    const auto first = reinterpret_cast<std::uintptr_t>(body.data() + mapped_) & ~(kPage - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(body.data() + upto) & ~(kPage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    mapped_ = upto;
#else
    (void)body;
    (void)incoming;
#endif
  }

 private:
  static constexpr std::uintptr_t kPage = 4096;
  static constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  static constexpr std::size_t kMinimum = 2 * kHuge;
  static constexpr std::size_t kStep = 4 * kHuge;

  static std::pair<std::uintptr_t, std::uintptr_t> alignedInside(char* data, std::size_t size) {
    return {(reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1),
            (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1)};
  }

  bool active_ = false;
  std::size_t mapped_ = 0;
};

/// Unparsed bytes (a chunk-size line, the rest of a header block) may pile
/// up this far beyond the header limit before the answer counts as broken.
constexpr std::size_t kMaxPending = kMaxAnswerHeaderBytes + (64 << 10);

constexpr const char* kBadChunk =
    "Failure when receiving data from the peer: Illegal or missing hexadecimal sequence in chunked-encoding";

}  // namespace

struct AnswerReader::State {
  /// Beast body type that hands every body byte to the state. The parser
  /// makes its reader when it is made itself, before the state is set.
  struct SinkBody {
    struct value_type {
      State* state = nullptr;
    };
    class reader {
     public:
      template <bool isRequest, class Fields>
      reader(beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
      void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
        ec = {};
        if (!body_.state->startBody(length)) ec = beast::http::error::body_limit;
      }
      template <class Buffers>
      std::size_t put(const Buffers& buffers, error_code& ec) {
        ec = {};
        std::size_t used = 0;
        for (const auto piece : beast::buffers_range_ref(buffers)) {
          if (!body_.state->bodyBytes(static_cast<const char*>(piece.data()), piece.size())) {
            ec = beast::http::error::body_limit;
            return used;
          }
          used += piece.size();
        }
        return used;
      }
      void finish(error_code& ec) { ec = {}; }

     private:
      value_type& body_;
    };
  };
  using Parser = beast::http::response_parser<SinkBody>;

  explicit State(AnswerLimits l) : limits(l) { newParser(); }
  ~State() {
    if (zActive) ::inflateEnd(&z);
  }

  AnswerLimits limits;
  std::optional<Parser> parser;
  std::string pending;
  bool started = false;
  bool headerTaken = false;
  bool finished = false;
  bool failed = false;
  bool tooLarge = false;
  bool truncated = false;
  bool leftover = false;
  bool reusable = false;
  std::string error;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> length;
  BodyPrefault prefault;

  bool gzip = false;
  bool zActive = false;
  bool zEnded = false;
  z_stream z{};

  void newParser() {
    parser.emplace();
    parser->header_limit(kMaxAnswerHeaderBytes);
    // The limits are the state's own (after decoding). Not boost::none:
    // Boost 1.74 compares Content-Length against it as if it were zero.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->eager(true);
    parser->get().body().state = this;
    if (limits.head) parser->skip(true);
  }

  void fail(std::string why) {
    if (finished || failed) return;
    failed = true;
    error = std::move(why);
  }

  /// The final answer's status and headers, once.
  void takeHeader() {
    if (headerTaken) return;
    headerTaken = true;
    const auto& head = parser->get();
    if (head.result_int() < 100) return fail("Weird server reply: invalid status code " + std::to_string(head.result_int()));
    status = static_cast<long>(head.result_int());
    headers.clear();
    bool encoded = false;
    for (const auto& field : head) {
      const auto name = field.name_string();
      const auto value = field.value();
      if (limits.decodeGzip && text::equalFoldASCII(std::string_view(name.data(), name.size()), "Content-Encoding"))
        encoded = text::equalFoldASCII(std::string_view(value.data(), value.size()), "gzip");
      headers.emplace_back(std::string(name), std::string(value));
    }
    // Like Go's transport, a body it asked to be compressed reaches the
    // caller decoded, without the headers that described the coding.
    if (encoded && !limits.head && status != 204 && status != 304) {
      gzip = true;
      std::erase_if(headers, [](const auto& h) {
        return text::equalFoldASCII(h.first, "Content-Encoding") || text::equalFoldASCII(h.first, "Content-Length");
      });
    }
  }

  bool startBody(const boost::optional<std::uint64_t>& announced) {
    takeHeader();
    if (failed) return false;
    if (announced) length = *announced;
    if (gzip) {
      // 16 + MAX_WBITS: a gzip wrapper, checked to its trailer.
      if (::inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        fail("Unrecognized or bad HTTP Content or Transfer-Encoding: cannot start gzip decoding");
        return false;
      }
      zActive = true;
      return true;
    }
    if (length) {
      // Sizing the buffer once from Content-Length avoids regrowth (and
      // touching memory twice) for large answers.
      if (*length > limits.maxBody && !limits.truncate) {
        tooLarge = true;
        return false;
      }
      body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, limits.maxBody)));
      prefault.reserved(body);
    }
    return true;
  }

  bool keep(const char* data, std::size_t size) {
    if (size > limits.maxBody - body.size()) {
      if (limits.truncate) {
        body.append(data, limits.maxBody - body.size());
        truncated = true;
      } else {
        tooLarge = true;
      }
      return false;
    }
    prefault.ahead(body, size);
    body.append(data, size);
    return true;
  }

  bool bodyBytes(const char* data, std::size_t size) {
    received += size;
    if (!gzip) return keep(data, size);
    if (zEnded) {
      if (size == 0) return true;
      fail("Unrecognized or bad HTTP Content or Transfer-Encoding: Error while processing content unencoding: "
           "data after the end of the gzip stream");
      return false;
    }
    char out[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    while (z.avail_in > 0 && !zEnded) {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      const int rc = ::inflate(&z, Z_NO_FLUSH);
      // What came out before a fault counts first, so the text does not
      // depend on how the bytes arrived.
      if (!keep(out, sizeof out - z.avail_out)) return false;
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        fail(std::string("Unrecognized or bad HTTP Content or Transfer-Encoding: Error while processing content "
                         "unencoding: ") +
             (z.msg != nullptr ? z.msg : "invalid data"));
        return false;
      }
      if (rc == Z_STREAM_END) zEnded = true;
      if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
    }
    return true;
  }

  void complete() {
    if (failed || finished) return;
    if (gzip && !zEnded && !truncated) {
      fail("Unrecognized or bad HTTP Content or Transfer-Encoding: Error while processing content unencoding: "
           "unexpected end of the gzip stream");
      return;
    }
    takeHeader();
    if (failed) return;
    finished = true;
    reusable = !truncated && !leftover && parser->keep_alive() && !parser->need_eof();
  }

  void onError(const error_code& ec, std::string_view in = {}) {
    if (failed) return;
    using he = beast::http::error;
    if (ec == he::body_limit) {
      if (truncated) {
        complete();
      } else if (tooLarge) {
        fail("response body exceeds " + std::to_string(limits.maxBody) + " bytes");
      } else {
        fail("Failure when receiving data from the peer");  // reason already set by the sink
      }
      return;
    }
    if (ec == he::header_limit) return fail("Out of memory");
    if (ec == he::bad_version || ec == he::bad_status || ec == he::bad_reason) {
      if (!in.starts_with("HTTP/"))
        return fail("Unsupported protocol: Received HTTP/0.9 when not allowed");
      return fail("Unsupported protocol: Unsupported HTTP version in response");
    }
    if (ec == he::bad_content_length) return fail("Weird server reply: Invalid Content-Length: value");
    if (ec == he::bad_chunk || ec == he::bad_chunk_extension) return fail(kBadChunk);
    if (ec == he::bad_field) return fail("Weird server reply: Header without colon");
    if (ec == he::bad_transfer_encoding) return fail("Weird server reply: Invalid Transfer-Encoding");
    fail("Weird server reply: " + ec.message());
  }

  /// Parses from `in`, leaving in it what the parser could not take yet.
  void run(std::string_view& in) {
    while (!finished && !failed && !in.empty()) {
      error_code ec;
      const std::size_t used = parser->put(boost::asio::buffer(in.data(), in.size()), ec);
      if (ec && ec != beast::http::error::need_more) {
        onError(ec, in);
        return;
      }
      in.remove_prefix(used);
      if (parser->is_done()) {
        const auto s = parser->get().result_int();
        if (s >= 100 && s < 200 && s != 101) {
          // An interim answer ("100 Continue"): the real one follows.
          newParser();
          continue;
        }
        complete();
        if (!in.empty()) {
          leftover = true;
          reusable = false;
        }
        return;
      }
      if (ec == beast::http::error::need_more || used == 0) break;
    }
  }

  void take(const char* data, std::size_t size) {
    if (pending.empty()) {
      std::string_view in(data, size);
      run(in);
      if (!finished && !failed) pending.assign(in);
    } else {
      pending.append(data, size);
      std::string_view in(pending);
      run(in);
      pending.erase(0, pending.size() - in.size());
    }
    if (!finished && !failed && pending.size() > kMaxPending)
      fail(parser->is_header_done() ? kBadChunk : "Out of memory");
  }

  void atEof() {
    if (finished || failed) return;
    if (!started) return fail("Server returned nothing (no headers, no data): Empty reply from server");
    if (!parser->is_header_done())
      return fail("Failure when receiving data from the peer: the answer ended inside its headers");
    error_code ec;
    parser->put_eof(ec);
    if (!ec) {
      if (parser->is_done()) complete();
      return;
    }
    if (ec == beast::http::error::partial_message) {
      if (length && !parser->chunked() && *length >= received)
        return fail("Transferred a partial file: transfer closed with " + std::to_string(*length - received) +
                    " bytes remaining to read");
      return fail("Transferred a partial file: transfer closed with outstanding read data remaining");
    }
    onError(ec);
  }
};

AnswerReader::AnswerReader(AnswerLimits limits) : state_(std::make_unique<State>(limits)) {}
AnswerReader::~AnswerReader() = default;
AnswerReader::AnswerReader(AnswerReader&&) noexcept = default;
AnswerReader& AnswerReader::operator=(AnswerReader&&) noexcept = default;

void AnswerReader::feed(const char* data, std::size_t size) {
  State& s = *state_;
  if (size == 0) return;
  s.started = true;
  if (s.finished || s.failed) {
    if (s.finished) {
      s.leftover = true;
      s.reusable = false;
    }
    return;
  }
  s.take(data, size);
}

void AnswerReader::eof() { state_->atEof(); }
bool AnswerReader::done() const { return state_->finished; }
bool AnswerReader::failed() const { return state_->failed; }
const std::string& AnswerReader::error() const { return state_->error; }
bool AnswerReader::tooLarge() const { return state_->tooLarge; }
bool AnswerReader::truncated() const { return state_->truncated; }
long AnswerReader::status() const { return state_->status; }
std::vector<std::pair<std::string, std::string>>& AnswerReader::headers() { return state_->headers; }
std::string& AnswerReader::body() { return state_->body; }
std::uint64_t AnswerReader::bodyReceived() const { return state_->received; }
std::optional<std::uint64_t> AnswerReader::announcedLength() const { return state_->length; }
bool AnswerReader::started() const { return state_->started; }
bool AnswerReader::reusable() const { return state_->finished && state_->reusable; }
bool AnswerReader::leftover() const { return state_->leftover; }

}  // namespace vantorel::http
