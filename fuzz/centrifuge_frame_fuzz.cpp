// The messaging client's frame decoder: a WebSocket message holds one JSON
// object per line; each decoded reply or push is then read the way the
// client reads it (connect result, subscribe result, publication), and the
// whole message also serves as a close reason.
//
// The decoder is internal to the client's source file, so that file is
// compiled into this target.
#include "support/centrifuge.cpp"

#include <cstdint>

#include "fuzz_check.hpp"

using vantorel::fuzz::check;

namespace vantorel::centrifuge {
namespace {

void readMessage(std::string_view text) {
  static const auto codec = makeCodec(Protocol::V1);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    auto in = codec->decode(piece);
    if (!in) {
      check(!in.error().text.empty(), "decode failure has a text");
      continue;
    }
    check(json::validate(piece).has_value(), "only valid JSON decodes");
    if (in->id != 0) {
      (void)codec->connectResult(in->result);
      (void)codec->subscribeResult(in->result);
    } else if (!in->pushData.empty()) {
      (void)codec->publication(in->pushData);
    }
  }
  ws::CloseInfo close;
  close.byPeer = true;
  close.code = 3000;
  close.reason = std::string(text);
  (void)codec->closeReason(close);
}

}  // namespace
}  // namespace vantorel::centrifuge

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  vantorel::centrifuge::readMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
