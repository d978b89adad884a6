#include "support/chunked_writer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vantorel {

ChunkedWriter::ChunkedWriter(Sink sink, std::size_t chunk)
    : sink_(std::move(sink)), chunk_(std::max<std::size_t>(chunk, 1)), buffer_(new char[chunk_]) {}

void ChunkedWriter::appendAcross(const char* data, std::size_t size) {
  while (size > 0) {
    if (used_ == chunk_) flush();
    const std::size_t n = std::min(size, chunk_ - used_);
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
  }
}

void ChunkedWriter::append(std::size_t count, char c) {
  while (count > 0) {
    if (used_ == chunk_) flush();
    const std::size_t n = std::min(count, chunk_ - used_);
    std::memset(buffer_.get() + used_, c, n);
    used_ += n;
    count -= n;
  }
}

void ChunkedWriter::flush() {
  // After a failure the rest is dropped: the caller reports the error and
  // must not see a later piece succeed after a lost one.
  if (used_ > 0 && status_) status_ = sink_(std::string_view(buffer_.get(), used_));
  used_ = 0;
}

Status ChunkedWriter::finish() {
  flush();
  return status_;
}

}  // namespace vantorel
