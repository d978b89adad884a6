#pragma once
// Output that leaves the process in bounded pieces: text is produced into a
// fixed buffer that is handed to the sink each time it fills, so memory stays
// flat however long the document is, even inside one long token.
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <string_view>

#include "support/error.hpp"

namespace vantorel {

class ChunkedWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  static constexpr std::size_t kDefaultChunk = std::size_t{64} << 10;

  /// Every call of `sink` gets between 1 and `chunk` bytes (chunk >= 1).
  explicit ChunkedWriter(Sink sink, std::size_t chunk = kDefaultChunk);
  ChunkedWriter(const ChunkedWriter&) = delete;
  ChunkedWriter& operator=(const ChunkedWriter&) = delete;

  void push_back(char c) {
    if (used_ == chunk_) flush();
    buffer_[used_++] = c;
  }
  void append(const char* data, std::size_t size) {
    // Most appends are short tokens that fit: copy them here, inline.
    if (size <= chunk_ - used_) {
      std::memcpy(buffer_.get() + used_, data, size);
      used_ += size;
      return;
    }
    appendAcross(data, size);
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void append(std::size_t count, char c);
  ChunkedWriter& operator+=(std::string_view text) {
    append(text);
    return *this;
  }

  /// Hands on what is still buffered. Returns the sink's first failure;
  /// after one, nothing more reaches the sink.
  Status finish();
  bool failed() const { return !status_; }

 private:
  void flush();
  void appendAcross(const char* data, std::size_t size);

  Sink sink_;
  std::size_t chunk_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  Status status_;
};

}  // namespace vantorel
