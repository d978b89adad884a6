// HTTP answers from the peer: status line, headers, Content-Length, chunked
// framing, interim answers, gzip. The first byte picks the limits and the
// request kind; the rest is fed once whole and once in pieces of sizes
// taken from the input, and both readings must agree.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "support/http_answer.hpp"

using vantorel::fuzz::check;
using vantorel::http::AnswerLimits;
using vantorel::http::AnswerReader;

namespace {

struct Reading {
  bool done = false, failed = false;
  long status = 0;
  std::string body, error;
};

Reading readAll(const AnswerLimits& limits, std::string_view bytes, std::size_t step, bool closeAtEnd) {
  AnswerReader reader(limits);
  while (!bytes.empty() && !reader.done() && !reader.failed()) {
    const std::size_t n = std::min(step, bytes.size());
    reader.feed(bytes.data(), n);
    bytes.remove_prefix(n);
  }
  if (closeAtEnd && !reader.done() && !reader.failed()) reader.eof();
  Reading r{reader.done(), reader.failed(), reader.status(), reader.body(), reader.error()};
  check(!(r.done && r.failed), "an answer is either whole or failed");
  if (r.failed) check(!r.error.empty(), "a failure has a text");
  if (r.done) check(r.body.size() <= limits.maxBody, "the body stays within its limit");
  if (r.done) check(r.status >= 100 && r.status <= 999, "a whole answer has a status");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  AnswerLimits limits;
  limits.maxBody = (mode & 3) == 0 ? 64 : std::size_t{1} << 20;
  limits.truncate = (mode & 4) != 0;
  limits.head = (mode & 8) != 0;
  limits.decodeGzip = (mode & 16) != 0;
  const bool closeAtEnd = (mode & 32) != 0;
  const std::size_t step = 1 + data[1] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  const Reading whole = readAll(limits, bytes, bytes.size() + 1, closeAtEnd);
  const Reading pieces = readAll(limits, bytes, step, closeAtEnd);
  // Beast may find a broken header line as soon as the line is there or
  // only once the block ends, so until a header block was read the whole
  // input and the pieces may fail at different times and in other words.
  if (whole.status == 0) {
    if (closeAtEnd) check(whole.failed == pieces.failed, "pieces fail like the whole");
    return 0;
  }
  check(whole.done == pieces.done && whole.failed == pieces.failed, "pieces end like the whole");
  if (whole.done) check(whole.status == pieces.status && whole.body == pieces.body, "pieces give the same answer");
  if (whole.failed) check(whole.error == pieces.error, "pieces fail the same way");
  return 0;
}
