#pragma once
// Reads one HTTP/1.1 answer from bytes as they arrive, without any I/O of
// its own: status line and headers (Boost.Beast's parser), the body framed
// by Content-Length, chunks or the end of the connection, interim 1xx
// answers skipped, a gzip body decoded when the client asked for gzip.
// Everything read is bounded: the header block, the body (kept or decoded),
// and a failure is one text worded as the client's other transport errors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::http {

struct AnswerLimits {
  /// Largest body kept (after decoding); more fails the answer, or with
  /// `truncate` ends it there.
  std::size_t maxBody = std::size_t{512} << 20;
  bool truncate = false;
  /// The request was HEAD: the answer has no body whatever it announces.
  bool head = false;
  /// The client added "Accept-Encoding: gzip" itself, so a gzip body is
  /// decoded and its encoding headers dropped.
  bool decodeGzip = false;
};

/// The header block of an answer may hold this much in all.
inline constexpr std::uint32_t kMaxAnswerHeaderBytes = 300 * 1024;

class AnswerReader {
 public:
  explicit AnswerReader(AnswerLimits limits);
  ~AnswerReader();
  AnswerReader(AnswerReader&&) noexcept;
  AnswerReader& operator=(AnswerReader&&) noexcept;

  /// Takes the next bytes from the peer. Bytes after the end of the answer
  /// are kept aside (see `leftover`).
  void feed(const char* data, std::size_t size);
  /// The peer closed its side.
  void eof();

  bool done() const;
  bool failed() const;
  /// Why the answer failed, worded for an error line.
  const std::string& error() const;
  /// Whether a failure came from the body limit (not the peer's framing).
  bool tooLarge() const;
  /// Stopped at the body limit with `truncate`.
  bool truncated() const;

  long status() const;
  /// The final answer's headers, names as received.
  std::vector<std::pair<std::string, std::string>>& headers();
  std::string& body();
  /// Bytes of body received so far (before decoding) and the length the
  /// answer announced, for the texts of time-outs.
  std::uint64_t bodyReceived() const;
  std::optional<std::uint64_t> announcedLength() const;
  /// Any byte of an answer (interim ones included) has arrived.
  bool started() const;
  /// The connection may carry another request after this answer.
  bool reusable() const;
  /// Bytes that followed the answer.
  bool leftover() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantorel::http
